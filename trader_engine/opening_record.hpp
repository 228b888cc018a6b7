#pragma once
// The position the engine opened last (`LastEntry`) and what it holds of the pair's
// base, with every rule of that record in one place: it is made as the opening order
// goes out, replaced by the answer's fill, put back when the order is refused, ended by
// the engine's own close or when the monitor finds the position gone. What the engine
// told or failed to place for that position is forgotten with every change of it.
// Worker thread only. Internal to the engine.

#include "trader_engine/values.hpp"

#include <optional>
#include <string>

namespace korvex {

/// The position the engine opened last.
struct LastEntry {
  std::optional<std::string> symbol;
  std::optional<std::string> side;  ///< the signal, "buy" or "sell"
  double entry = 0.0;  ///< the average fill, else the ticker price before the order
  double qty = 0.0;    ///< executed less the commission paid in the base asset; sent, until answered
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
  /// account holds `base_held` of the base (free and locked). The record of that
  /// order stands from now on, whatever becomes of its answer; what stood before it is
  /// kept, to be put back if it is refused (`refused`). `grid` tells whether that base
  /// was worth an order at `price`; when it was not, it counts with the new long.
  void opening_sent(const std::string& symbol, const std::string& side, double price, double qty,
                    double base_held, const engine_values::Grid& grid);
  /// The opening's answer: its average fill and what the account holds of it.
  void opening_filled(double entry, double qty);
  /// The engine's own closing order (a long's sell, a short's repayment or buy) goes
  /// out: the record ends. What stood before is kept, to be put back if it is refused.
  void close_sent();
  /// The order just sent was refused by the exchange, not sent during its pause, or
  /// ended by it with nothing executed: nothing changed on the account, and the record
  /// that stood before that order stands again.
  void refused();
  /// The order just sent was answered, or its answer was lost (it may stand): the
  /// record stays as it is now, and there is nothing more to put back.
  void answered();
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
  /// What stood before the order in flight; nothing once it is answered.
  std::optional<LastEntry> _before;
};

}  // namespace korvex
