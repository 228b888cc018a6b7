#pragma once
// The trading engine: one worker thread that takes signals from a queue, keeps the
// borrow limits of the watched pair ready before each five-minute boundary, trades,
// watches the position, and publishes its state record to the window.
//
// Threads: the UI thread calls the constructor, start, stop, enable_trading and
// get_ui_state; everything else runs on the worker thread, including every call of
// the settings getter, the site getter and all exchange traffic.

#include "binance_margin/client.hpp"
#include "emailer/emailer.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/log_callback.hpp"
#include "platform/queue.hpp"
#include "trader_engine/helpers.hpp"
#include "trader_engine/opening_record.hpp"
#include "trader_engine/replies.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace korvex {

namespace engine_values {
struct Grid;
struct OpeningReply;
}  // namespace engine_values

/// The flat record of every user setting (a JSON object); see the settings store.
using Settings = Json;
/// Returns a consistent copy of the settings now in the form; called on the worker thread.
using SettingsGetter = std::function<Settings()>;
/// True while the signal site is connected; called on the worker thread.
using SiteConnectedGetter = std::function<bool()>;
/// The queue of signal items (maps in the member order of their JSON text).
using SignalQueue = SyncQueue<Json>;

/// The engine's state record for the window.
struct UiState {
  std::string decision = "-";
  std::string position = "unknown";
  std::string last_action = "-";
  std::optional<std::string> symbol;
  double borrowed_base = 0.0;
  double borrowed_quote = 0.0;
  double free_base = 0.0;
  double free_quote = 0.0;
  bool have_sl = false;
  bool have_tp = false;
  std::string updated;
  double price = 0.0;
  double est_equity_quote = 0.0;

  friend bool operator==(const UiState&, const UiState&) = default;
};

/// Borrow limits of one pair after the safety cut.
struct BorrowLimitCache {
  std::optional<std::string> symbol;
  std::optional<std::string> base;
  std::optional<std::string> quote;
  double max_base = 0.0;
  double max_quote = 0.0;
  /// The limits were read while a position was open (or it was not known whether
  /// one was), or a position has been opened or closed since: the exchange lends
  /// less while one is open, and after a close as much as the account's equity now
  /// allows. Set by a read on an account that is not known to be flat, by an opening
  /// or closing order the exchange accepted, and when the monitor sees a position
  /// open on this pair; cleared only by a read on an account found flat. A trade
  /// sizes its opening only from limits with this false (`_ensure_cached`).
  bool read_while_open = false;
};

/// The position seen by the previous monitor pass.
struct LastPosition {
  std::optional<std::string> symbol;
  std::string pos = "unknown";
  double debt_total = 0.0;
  double borrowed_base = 0.0;
  double borrowed_quote = 0.0;
};

/// Builds the sender of one trade notice from the whole settings record; may throw
/// korvex::Error (for example for a port that is not a whole number).
using EmailSenderFactory = std::function<EmailSender(const Settings&)>;

/// What the engine uses of the outside world beyond its four callables. The
/// defaults are the real ones; tests put in a manual clock, a fake exchange and a
/// sender that trusts their own certificate authority.
struct TraderEngineDeps {
  /// Every time read and every pause of the engine.
  Clock* clock = &system_clock();
  /// Where the exchange clients the engine creates send their requests.
  ExchangeEndpoint endpoint;
  /// Makes the sender of each trade notice; empty: `EmailSender::from_settings`.
  EmailSenderFactory email_sender = &EmailSender::from_settings;
};

class TraderEngine {
 public:
  /// Keeps the four callables; starts no thread, calls none of them, logs nothing.
  /// `signal_queue` must outlive the engine.
  TraderEngine(SettingsGetter settings_getter, LogCallback log_cb, SignalQueue& signal_queue,
               SiteConnectedGetter site_connected_getter, TraderEngineDeps deps = {});
  /// Asks the worker to stop and waits for it to finish its pass. To leave without
  /// waiting, end the process instead of destroying the engine.
  virtual ~TraderEngine();
  TraderEngine(const TraderEngine&) = delete;
  TraderEngine& operator=(const TraderEngine&) = delete;

  /// Starts the worker thread unless one is running; does not wait. After `stop`
  /// a new thread ends at once without running a pass.
  void start();
  /// Asks the worker loop to end after its current pass and pause; returns at once.
  void stop();
  /// Arms (the arming time becomes now, UTC) or disarms the engine, sets
  /// `last_action` to "ARMED" or "STOP" and logs one line.
  void enable_trading(bool enabled);
  /// A copy of the state record.
  [[nodiscard]] UiState get_ui_state() const;

  /// The five-minute UTC boundary at or after `now_utc` (a time exactly on a
  /// boundary gives itself).
  [[nodiscard]] static WallTime _compute_next_5m_boundary(WallTime now_utc);

 private:
  friend struct TraderEngineTestAccess;

  static constexpr std::int64_t kNoArmingTime = std::numeric_limits<std::int64_t>::min();
  /// Seconds before a protective order refused for a reason other than the price is
  /// sent again.
  static constexpr double kRefusedRetryAfter = 60.0;

  void _run();
  /// One pass of the worker: scheduler, monitor, intake; an escaping error ends the
  /// pass with the engine error line.
  void _run_pass();
  void _tick_scheduler();
  /// (safety_factor, leverage) from the `leverage` setting.
  [[nodiscard]] std::pair<double, double> _safety_factor();
  void _prefetch_maxborrowable_and_sync(const std::string& symbol);
  /// At most every 3 s while armed and connected: reads the watched pair's position,
  /// reports a close or an open since the previous pass, repays a small residual
  /// debt, keeps the protective orders in place and publishes the state record.
  void _tick_position_monitor();
  /// The residual-debt step of one monitor pass: when the debt fell below a fifth of
  /// the previous pass's and no order is open, logs it and, with auto-repay, repays
  /// it and reports what is left. Only an asset the account holds free is repaid; a
  /// base debt too small for an order that the free base does not repay is bought
  /// back (`_clear_dust_debt`). When the open orders cannot be read it does nothing.
  /// True when the account read after the repayments owes nothing. Every failure is
  /// swallowed by the caller.
  bool _repay_residual_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                            const std::string& base, const std::string& quote, bool auto_repay,
                            const DebtPosition& p, double debt_total, double last_total, double price);
  /// When a base debt of `base_debt` is too small for an order at `price`
  /// (`_dust_clearing_quantity`), buys it back with one market buy raised to the
  /// pair's least, repaying from what it buys, and says so: true once that buy is
  /// accepted. False, with nothing sent, for a debt that is not that small or when the
  /// pair's filters cannot be read. A refused or failed buy is thrown.
  bool _clear_dust_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                        const std::string& base, double base_debt, double price);
  /// The protective-order check of one monitor pass: at most every 12 s while a
  /// position is open and a stop-loss or take-profit is set, publishes whether both
  /// orders are open and puts back what is missing. A position whose stop-loss is
  /// missing is protected again from scratch: its pair's orders cancelled, then
  /// protected as a new position for what it holds (a long: with a record of its
  /// opening, the base it bought, `OpeningRecord::long_base`) or owes now (a short: its
  /// base debt less its free base); so is a short whose resting buy would buy more
  /// than that by over a step, or whose buy would no longer repay it after the
  /// commission. While the stop-loss rests, a missing take-profit is left out (a
  /// second order closing the same position) and said so once. A take-profit filled
  /// in part, with the price at or past it, is left to finish: nothing is touched.
  /// Nothing is cancelled or sent when the price is already past the stop, when the
  /// protective order was refused and nothing has changed since (position, quantity,
  /// price back on the right side, a minute gone, the exchange's pause over), or when
  /// the order would be below the pair's least quantity or value; each is said once. A
  /// refused placement is logged; nothing leaves it.
  void _guard_protective_orders(double now_ts, const std::string& symbol, bool is_isolated, bool auto_repay,
                                double sl_pct, double tp_pct, BinanceMarginClient& cli, double price,
                                const std::string& pos, double borrowed_base, double free_base);
  /// What the panel shows of the protective orders; written by the guard from the
  /// orders it finds, and turned off when the trade cancels them or the monitor finds
  /// nothing to protect.
  void _set_protection_marks(bool have_sl, bool have_tp);
  void _tick_signals();
  [[nodiscard]] DebtPosition _position_by_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                               const std::string& base, const std::string& quote);
  /// Called on an account found flat, before an opening is sized: reads both borrow
  /// limits of `symbol` into the cache, marked as read while flat, and logs them,
  /// unless the cache holds this pair's limits read while flat with a base limit
  /// above 0 and no position opened or closed since. A failed read is logged and
  /// leaves the cache as it was.
  void _ensure_cached(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated);
  /// Logs one portfolio line and returns the position it read; never fails towards its
  /// caller (nothing when the account could not be read).
  std::optional<DebtPosition> _log_portfolio_snapshot(BinanceMarginClient& cli, const std::string& symbol,
                                                      bool is_isolated, const std::string& base,
                                                      const std::string& quote, double price = 0.0,
                                                      const std::string& tag = "");
  /// Carries out one "buy" or "sell" for `symbol`: reads the price and the position,
  /// skips a signal on the side already held, cancels the pair's open orders, closes
  /// an opposite position (its quantity on the pair's step grid) and, once the account
  /// is flat, opens on the signal's side. Nothing is cancelled when no order will be
  /// sent: a flat account whose opening would be below the pair's least, a position
  /// with nothing to close. The opening is sized from borrow limits read while the
  /// account was flat, with no position opened or closed since (`_ensure_cached`). A
  /// "buy" while the base of the engine's own last long on this pair is still held (a
  /// long bought without borrowing reads flat), or, without a record of one, while
  /// base worth an order lies under a protective sell of the pair, is already long. A
  /// short is closed for what it owes. An order changes the record (`OpeningRecord`)
  /// only once it is known to have executed: the opening's answer makes the new one;
  /// the close ends the record of the position it closes once the re-check finds that
  /// position gone, and one the exchange ended with nothing executed is refused. An
  /// order whose answer was lost is settled by the next reading of the account, this
  /// trade's re-check, the monitor's next pass or the next trade's first reading.
  /// Each failed step logs one line and ends the trade; the preparation (settings,
  /// client, clock, borrow limits) is not caught. Virtual so that intake can be
  /// tested on its own.
  virtual void _execute_trade(const std::string& symbol, const std::string& signal);

  /// The working values that the first phase of a trade hands to the second.
  struct TradeValues;
  /// The opening phase of a trade on a flat account: the market order sized from the
  /// balance and the borrow limit, the state record, `LastEntry`, the protective
  /// orders (a short's for what it owes after the sell) and the notice. An order the
  /// exchange ended without executing anything is reported as failed, and nothing of
  /// the rest follows.
  void _open_position(const std::string& symbol, const std::string& signal, const TradeValues& v);
  /// The cached borrow limits of `symbol` into `v`; 0 for a pair not cached.
  void _take_limits(const std::string& symbol, TradeValues& v) const;
  /// After the OK line of a market order the exchange ended with part of it
  /// unexecuted: one line that says how much of how much was executed.
  void _log_partly_executed(const engine_values::OpeningReply& reply, const std::string& base);
  /// What an opening on `signal` would buy or sell from the balances of `p` (free and
  /// locked alike) and, with auto-borrow, the borrow limits of `v`, on the pair's
  /// grid; 0 when it would be below the pair's least quantity or value.
  [[nodiscard]] static double _opening_quantity(bool is_buy, const DebtPosition& p, const TradeValues& v,
                                                const engine_values::Grid& grid);
  /// What protective orders are placed for.
  struct Protection {
    std::string symbol;
    bool is_long = true;
    /// A long's: the base it holds. A short's: what it owes now (`owed_base`); the
    /// protective buys cover it with `_cover_quantity`.
    double qty = 0.0;
    double entry = 0.0;  ///< the price the protective prices are worked out from
    double sl_pct = 0.0;  ///< fraction
    double tp_pct = 0.0;  ///< fraction
    bool is_isolated = true;
    bool auto_repay = true;
  };
  /// What became of the stop-loss of a protection; without a stop-loss, of its lone
  /// take-profit.
  enum class StopOutcome {
    None,     ///< no such order was sent
    Placed,   ///< it rests, alone or in the one-cancels-other order
    Refused,  ///< the exchange refused it
    Unknown,  ///< it may rest: the answer was lost, or the pair's outcome is unknown
  };
  /// Stop-loss and take-profit for a position, as one one-cancels-other order when
  /// both are set; a long's quantity floored to the step. Only the exchange's refusal
  /// of the pair leads to single orders; when its outcome is unknown they follow only
  /// if no order on the closing side is open. After a single stop-loss the
  /// take-profit follows only when the stop-loss was refused (it would close the
  /// same position twice, and a short's would lock quote a second time). Nothing is
  /// sent for a quantity or value below the pair's least, said once per position. A
  /// refused stop-loss, or a refused lone take-profit, is remembered for the guard. A
  /// failure is logged, never thrown.
  StopOutcome _protect_position(BinanceMarginClient& cli, const Protection& p);
  /// True when the exchange takes protective orders of `qty` at each of `prices` that
  /// is set; otherwise false, said once per position (below the pair's least quantity
  /// or value).
  [[nodiscard]] bool _meets_minimum(const engine_values::Grid& grid, double qty, const ProtectivePrices& prices);
  /// After a one-cancels-other order whose outcome is unknown: true, with a log line,
  /// when it may stand (an order on `close_side` is open, or the open orders cannot
  /// be read).
  [[nodiscard]] bool _oco_may_stand(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                    const std::string& close_side);
  /// Says once per position that a long's take-profit is left out while its
  /// stop-loss rests.
  void _note_tp_left_out();
  /// The trade notice by e-mail; a failure is logged, never thrown. `order_id` is
  /// the id as quoted (cut, without credentials).
  void _send_trade_notice(const std::string& symbol, const std::string& signal, const Settings& s,
                          const std::string& order_id);

  /// A new exchange client for one unit of work.
  [[nodiscard]] BinanceMarginClient _new_client(const std::string& api_key, const std::string& api_secret) const;
  /// The arming time, or nothing before the first arming.
  [[nodiscard]] std::optional<WallTime> _armed_time() const;

  SettingsGetter _get_settings;
  LogCallback _log;
  SignalQueue& _q;
  SiteConnectedGetter _site_connected;
  std::thread _thr;
  std::atomic<bool> _stop{false};
  std::atomic<bool> _enabled{false};
  /// Microseconds since the epoch (UTC); stored before `_enabled` is set.
  std::atomic<std::int64_t> _armed_at{kNoArmingTime};
  Json _last_signal_at;  ///< null: none yet
  BorrowLimitCache _cached;
  std::optional<WallTime> _next_sync;
  std::optional<WallTime> _did_prefetch_for;
  double _pos_monitor_next = 0.0;
  LastPosition _pos_last;
  double _guard_next = 0.0;
  /// The position the engine opened last, and what was told about it.
  OpeningRecord _last_entry;
  /// Remembers the protective order that was not placed for the current position
  /// (`qty` and `price` as `PositionNotes::NotPlaced` keeps them): `price_past` when the
  /// price had passed it (the guard saw it, or the exchange said so in refusing it);
  /// else to be sent again at the end of the exchange's pause when one is in force (it
  /// could not go out), or a minute from now (the exchange refused it).
  void _remember_not_placed(const std::string& symbol, bool is_long, double qty, double price, bool price_past);
  mutable std::mutex _state_lock;
  UiState _ui_state;

  TraderEngineDeps _deps;
  /// The pairs' exchange filters, shared by every client the engine makes: a quiet
  /// guard run then reads only the open orders. The clients read a pair again when its
  /// filters are old, or after an order refused for a filter.
  std::shared_ptr<PairFiltersCache> _pair_filters = std::make_shared<PairFiltersCache>();
  /// True from `start` until the worker thread leaves its loop.
  std::atomic<bool> _thread_running{false};
};

}  // namespace korvex
