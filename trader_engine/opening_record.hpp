#pragma once
// The position the engine opened last (`LastEntry`) and what it holds of the pair's
// base, with every rule of that record in one place. An order the engine sends (an
// opening, its own close) changes the record only once it is known to have executed:
// its answer says so, or, when the answer was lost, the next reading of the pair's
// account shows it. Until then the record stands as it was and the order is kept
// beside it, unknown; a refusal forgets it. The record ends when the monitor finds the
// position gone. What the engine told or failed to place for that position is
// forgotten with every change of it.
// Worker thread only. Internal to the engine.

#include "trader_engine/replies.hpp"
#include "trader_engine/values.hpp"

#include <functional>
#include <optional>
#include <string>

namespace korvex {

/// The position the engine opened last.
struct LastEntry {
  std::optional<std::string> symbol;
  std::optional<std::string> side;  ///< the signal, "buy" or "sell"
  double entry = 0.0;  ///< the average fill, else the ticker price before the order
  double qty = 0.0;    ///< executed less the commission paid in the base asset; sent, when the account settled it
  /// The base the account held, free and locked, when the opening went out (the trade's
  /// last reading of the account) that is not this position's: a long is the base held
  /// above it. 0 when what it held then was worth less than an order: that dust counts
  /// with the long (`dust_before`), so that all the base the long leaves goes together.
  double base_before = 0.0;
  double dust_before = 0.0;
};

/// What the engine told about, or could not place for, the position of the record; a
/// new record starts with nothing of it.
struct PositionNotes {
  /// Told that its take-profit is left out.
  bool tp_left_out = false;
  /// Told that its protective orders are below the pair's least.
  bool below_minimum = false;
  /// The protective order that was not placed for it (its stop-loss, else its lone
  /// take-profit), and why. The guard sends it again at once when the position, its
  /// quantity or this price has changed; for the same order, as each reason says.
  struct NotPlaced {
    std::string symbol;
    bool is_long = true;
    double qty = 0.0;    ///< the protective quantity on the step grid
    double price = 0.0;  ///< the stop price, else the take-profit's
    /// The price was past it, as the guard saw or as the exchange said in refusing it
    /// (it would trigger at once). True until a guard run finds the last price back
    /// on the near side: that run sends it again.
    bool price_past = false;
    /// Otherwise it is sent again at the first guard run at or after this time
    /// (seconds since the epoch): a minute after the exchange refused it (a time
    /// stamp, a balance: that may pass), or the end of the exchange's pause when it
    /// could not go out during one.
    double retry_at = 0.0;
  };
  std::optional<NotPlaced> not_placed;
};

class OpeningRecord {
 public:
  [[nodiscard]] const LastEntry& entry() const { return _entry; }
  /// True when the record is of an opening on `symbol` on `side` ("buy" or "sell").
  [[nodiscard]] bool on(const std::string& symbol, const char* side) const;

  /// The opening order on `side` of `qty` goes out, traded at `price`, while the
  /// account holds `base_held` of the base (free and locked). Its record (this price
  /// as entry, `qty` as what it bought at most) is kept beside the one that stands,
  /// and takes its place once the order is known to have executed (`opening_filled`,
  /// `settle`). `grid` tells whether that base was worth an order at `price`; when it
  /// was not, it counts with the new long. An order still unknown is forgotten.
  void opening_sent(const std::string& symbol, const std::string& side, double price, double qty,
                    double base_held, const engine_values::Grid& grid);
  /// The opening's answer says it executed: its record stands from now on, with the
  /// average fill and what the account holds of it.
  void opening_filled(double entry, double qty);
  /// The engine's own close of the pair's `closes` position ("long" or "short": a
  /// long's sell, a short's repayment and buy) goes out. The record stands until a
  /// reading of the account shows that position gone (`settle`). An order still
  /// unknown is forgotten.
  void close_sent(const std::string& symbol, const std::string& closes);
  /// The order sent last took no effect: the exchange refused it, it could not go out
  /// during the exchange's pause, or the exchange ended it with nothing executed. The
  /// record stands as it is, and the order is forgotten.
  void refused();
  /// Settles the order sent last on `symbol`, whose outcome is not known yet, from a
  /// reading of the pair's account `p` (the last price `price`, 0 for none; `grid`
  /// reads the pair's filters and throws when they cannot be read):
  /// - a close: its position still there on the same side (by its debt) did not
  ///   execute, or only in part, and the record stands; gone, the record ends;
  /// - an opening buy: a long by its debt, or base above what the account held when
  ///   it went out worth an order, executed, and its record stands; otherwise the
  ///   record stands as before;
  /// - an opening sell: a base debt executed, and so its record stands; while the
  ///   long of the record before it still holds its base (worth an order), it did not
  ///   execute, and that long's record stands; otherwise its own record stands.
  /// False, with the order kept unknown, when the account cannot tell: no price, or
  /// the filters unread, where the base held must be valued. True otherwise, also
  /// when no order on `symbol` waits.
  bool settle(const std::string& symbol, const DebtPosition& p, double price,
              const std::function<engine_values::Grid()>& grid);
  /// True while an order on `symbol` waits to be settled.
  [[nodiscard]] bool unsettled(const std::string& symbol) const;
  /// The position is gone: its protective order filled, or it was closed by hand.
  void end();

  /// For a record of a buy on `symbol`: the base of `held` (free and locked) that is
  /// that long's, above what the account held when it went out, at most what it
  /// bought (with the dust it counted), unstepped; 0 when there is none. Throws for an
  /// amount that is not a number.
  [[nodiscard]] double long_base(const std::string& symbol, double held) const;
  /// That base on the step grid when it is worth an order at `price`, else 0.
  [[nodiscard]] double own_long(const std::string& symbol, double held, const engine_values::Grid& grid,
                                double price) const;

  /// What was told about the record's position; reset with every change of the record.
  PositionNotes notes;

 private:
  friend struct TraderEngineTestAccess;
  void _set(LastEntry entry);

  LastEntry _entry;
  /// The order sent last, until it is known whether it executed.
  struct Unsettled {
    std::string symbol;
    /// A close: the side of the position it closes, "long" or "short". An opening:
    /// empty, and `opening` is the record it makes.
    std::string closes;
    LastEntry opening;
  };
  std::optional<Unsettled> _unsettled;
};

}  // namespace korvex
