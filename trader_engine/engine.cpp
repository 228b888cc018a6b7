/*
 * Runs the trading engine's worker. start launches a thread that repeats passes of scheduler,
 * position monitor and signal intake, in that order, with a 200 ms pause between passes. Arming
 * stores a time before it sets the enabled flag. Intake drops signals stamped at or before that
 * time, repeats of the previous stamp, and anything received while disarmed or disconnected.
 * Shortly before each five-minute UTC boundary the scheduler prefetches both borrow limits of the
 * pair, cut by the leverage setting, into the cache that _ensure_cached refreshes on demand. The
 * UI state record is guarded by _state_lock and handed out as a copy.
 */
#include "trader_engine/engine.hpp"

#include "platform/error.hpp"
#include "platform/iso_time.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/unicode_text.hpp"
#include "trader_engine/intake.hpp"
#include "trader_engine/values.hpp"

#include <chrono>
#include <cmath>
#include <exception>

namespace korvex {

using namespace engine_values;

namespace {

using namespace std::chrono_literals;

// Pause after each pass; it also delays how soon a stop request is seen.
constexpr auto kPassPause = 200ms;
// How far ahead of a boundary the prefetch window opens: for a 12:10:00 boundary, from 12:09:50.
constexpr auto kPrefetchLead = 10s;

/// The tail of the two borrow-limit lines: "9.00%) — BTC:0.001000  USDC:12.34".
std::string limits_text(double leverage, const std::string& base, double max_base, const std::string& quote,
                        double max_quote) {
  return fixed_text(leverage, 2) + "%) — " + base + ":" + fixed_text(max_base, 6) + "  " + quote + ":" +
         fixed_text(max_quote, 2);
}

}  // namespace

// ---------------------------------------------------------------- life cycle

TraderEngine::TraderEngine(SettingsGetter settings_getter, LogCallback log_cb, SignalQueue& signal_queue,
                           SiteConnectedGetter site_connected_getter, TraderEngineDeps deps)
    : _get_settings(std::move(settings_getter)),
      _log(std::move(log_cb)),
      _q(signal_queue),
      _site_connected(std::move(site_connected_getter)),
      _deps(std::move(deps)) {
  // Every time read and every pause dereferences the clock, so a null clock falls back to the
  // system clock.
  if (_deps.clock == nullptr) _deps.clock = &system_clock();
  if (!_deps.email_sender) _deps.email_sender = &EmailSender::from_settings;
}

TraderEngine::~TraderEngine() {
  // Only sets the flag; the join below waits for the current pass and its pause.
  stop();
  if (_thr.joinable()) _thr.join();
}

void TraderEngine::start() {
  if (_thread_running.load()) return;
  if (_thr.joinable()) _thr.join();  // the previous worker has left its loop
  // Set before the thread is created, so a second start that comes before the worker runs does not
  // launch another one.
  _thread_running.store(true);
  _thr = std::thread([this] { _run(); });
}

void TraderEngine::stop() { _stop.store(true); }

void TraderEngine::enable_trading(bool enabled) {
  if (enabled) {
    // The arming time is published before the flag, so the worker never pairs the
    // new flag with an older arming time.
    _armed_at.store(_deps.clock->now().time_since_epoch().count());
    _enabled.store(true);
    // A lock failure is swallowed so that arming still logs its line.
    try {
      std::lock_guard<std::mutex> lock(_state_lock);
      _ui_state.last_action = "ARMED";
    } catch (...) {
    }
    _log("🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.");
    return;
  }
  // The arming time is kept, but while disarmed intake drops every signal before comparing stamps.
  _enabled.store(false);
  try {
    std::lock_guard<std::mutex> lock(_state_lock);
    _ui_state.last_action = "STOP";
  } catch (...) {
  }
  _log("🛑 Disarmato.");
}

UiState TraderEngine::get_ui_state() const {
  std::lock_guard<std::mutex> lock(_state_lock);
  return _ui_state;
}

std::optional<WallTime> TraderEngine::_armed_time() const {
  const std::int64_t us = _armed_at.load();
  // Minimum int64 is the sentinel for never armed; intake then applies no pre-ARM filter.
  if (us == kNoArmingTime) return std::nullopt;
  return WallTime(std::chrono::microseconds(us));
}

BinanceMarginClient TraderEngine::_new_client(const std::string& api_key, const std::string& api_secret) const {
  // Each client gets the shared filter cache, so filters read by one client serve the next.
  return BinanceMarginClient(api_key, api_secret, _log, _deps.endpoint, _pair_filters);
}

void TraderEngine::_run() {
  // The stop flag is checked only between passes.
  while (!_stop.load()) {
    _run_pass();
    _deps.clock->sleep_for(kPassPause);
  }
  // Cleared after the loop, so a later start joins this thread and launches a new one.
  _thread_running.store(false);
}

void TraderEngine::_run_pass() {
  try {
    _tick_scheduler();
    _tick_position_monitor();
    _tick_signals();
  } catch (...) {
    const std::string line = "❌ Engine error: " + current_error_text();
    try {
      _log(line);
    } catch (...) {
      // A failing log must not end the worker.
    }
  }
}

// ---------------------------------------------------------------- borrow limits

WallTime TraderEngine::_compute_next_5m_boundary(WallTime now_utc) {
  using namespace std::chrono;
  const auto minute_start = floor<minutes>(now_utc);
  // The double modulo keeps the minute in 0..59 even for times before the epoch. UTC hours align
  // with the epoch, so this is the minute of the hour.
  const auto minute_of_hour = (minute_start.time_since_epoch().count() % 60 + 60) % 60;
  auto add = (5 - minute_of_hour % 5) % 5;
  // At 12:07:30 the minute is 7 and add = 3, giving 12:10. At exactly 12:10:00, add = 0 and the
  // result is 12:10. At 12:10:00.5, add becomes 5, giving 12:15.
  if (add == 0 && now_utc > minute_start) add = 5;
  return WallTime(minute_start + minutes(add));
}

void TraderEngine::_tick_scheduler() {
  if (!_enabled.load()) return;
  if (!_site_connected()) return;
  const Settings s = _get_settings();
  const std::string symbol = settings_symbol(s);
  const WallTime now = _deps.clock->now();
  const WallTime boundary = _compute_next_5m_boundary(now);
  // Once the boundary moves on, the prefetch marker is cleared so the new boundary gets exactly
  // one prefetch.
  if (!_next_sync || *_next_sync != boundary) {
    _next_sync = boundary;
    _did_prefetch_for.reset();
  }
  // The window runs from ten seconds before the boundary until the boundary moves on.
  if (now >= *_next_sync - kPrefetchLead && _did_prefetch_for != _next_sync) {
    _did_prefetch_for = _next_sync;  // marked first: a failed prefetch is not repeated for this boundary
    _prefetch_maxborrowable_and_sync(symbol);
  }
}

std::pair<double, double> TraderEngine::_safety_factor() {
  const Settings s = _get_settings();
  double leverage = 0.0;
  try {
    const Json value = setting(s, "leverage");
    // A true boolean counts as 1. A falsy value, an unparsable text or any failure leaves 0, which
    // means no cut.
    if (py_truthy(value)) {
      if (value.is_boolean()) {
        leverage = 1.0;
      } else if (value.is_number()) {
        leverage = value.get<double>();
      } else if (value.is_string()) {
        leverage = parse_decimal(value.get_ref<const std::string&>()).value_or(0.0);
      }
    }
  } catch (...) {
    leverage = 0.0;
  }
  if (std::isnan(leverage)) leverage = 0.0;  // not a number: no cut, as for an unreadable text
  if (leverage < 0.0) leverage = 0.0;
  if (leverage > 99.0) leverage = 99.0;
  // Leverage 9 gives factor 0.91. The clamp to 0..99 keeps the factor between 0.01 and 1.
  double factor = 1.0 - leverage / 100.0;
  if (factor < 0.01) factor = 0.01;
  return {factor, leverage};
}

void TraderEngine::_prefetch_maxborrowable_and_sync(const std::string& symbol) {
  const Settings s = _get_settings();
  const std::string api_key = setting_text(s, "api_key", "");
  const std::string api_secret = setting_text(s, "api_secret", "");
  // Without both credentials, no client is made and the cache is untouched.
  if (api_key.empty() || api_secret.empty()) {
    _log("⚠️ Prefetch: API/Secret mancanti.");
    return;
  }
  const auto [base, quote] = _parse_symbol_parts(symbol);
  const bool is_isolated = is_isolated_mode(s);
  const auto [factor, leverage] = _safety_factor();
  BinanceMarginClient cli = _new_client(api_key, api_secret);
  // Sits outside the try, as does the client creation, so its failure reaches _run_pass as an
  // engine error.
  cli.sync_time();
  try {
    const double max_quote = cli.max_borrowable(quote, symbol, is_isolated) * factor;
    const double max_base = cli.max_borrowable(base, symbol, is_isolated) * factor;
    // Marked as read with a position open until the portfolio read below finds the account flat.
    _cached = BorrowLimitCache{symbol, base, quote, max_base, max_quote, true};
    _log("📦 Prefetch maxBorrowable OK (safety -" + limits_text(leverage, base, max_base, quote, max_quote));
    double price = 0.0;
    try {
      price = cli.ticker_price(symbol);
    } catch (...) {
      // A price of 0 makes the snapshot try to fetch the price itself.
      price = 0.0;
    }
    // The portfolio line's read of the account tells whether the limits were read
    // while the account was flat; unread, they count as read with a position open.
    const std::optional<DebtPosition> p =
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "Prefetch");
    if (p && p->pos == "flat") _cached.read_while_open = false;
  } catch (...) {
    _log("❌ Prefetch maxBorrowable ERR — " + current_error_text());
  }
}

void TraderEngine::_ensure_cached(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated) {
  // The cache is reused only for this pair, with a base limit above 0, read while flat. A zero
  // base limit forces a fresh read on every call.
  if (_cached.symbol == symbol && _cached.max_base > 0.0 && !_cached.read_while_open) return;
  const auto [base, quote] = _parse_symbol_parts(symbol);
  const auto [factor, leverage] = _safety_factor();
  try {
    const double max_quote = cli.max_borrowable(quote, symbol, is_isolated) * factor;
    const double max_base = cli.max_borrowable(base, symbol, is_isolated) * factor;
    _cached = BorrowLimitCache{symbol, base, quote, max_base, max_quote, false};  // on the account found flat
    _log("📦 maxBorrowable on-demand (safety -" + limits_text(leverage, base, max_base, quote, max_quote));
  } catch (...) {
    _log("⚠️ maxBorrowable on-demand FAIL — " + current_error_text());
  }
}

// ---------------------------------------------------------------- signal intake

void TraderEngine::_tick_signals() {
  // Takes at most one item per pass, without waiting.
  const std::optional<Json> taken = _q.get_nowait();
  if (!taken) return;
  const Json& item = *taken;
  // A non-object item is dropped silently and leaves the last stamp unchanged.
  if (!item.is_object()) return;

  const std::string sig = signal_of(item);
  const Json at_s = stamp_of(item);
  Json pair_value;
  // The pair comes from the item, else the symbol setting, else kDefaultSymbol; it is then
  // uppercased and stripped.
  if (auto member = pair_member_of(item)) {
    pair_value = std::move(*member);
  } else {
    pair_value = setting(_get_settings(), "symbol");
    if (!py_truthy(pair_value)) pair_value = kDefaultSymbol;
  }
  const std::string pair = strip_unicode(upper_unicode(py_str(pair_value)));

  // A signal rejected here is consumed, not kept for later.
  if (!_enabled.load()) {
    _log("⏭️ Ignorato: STATO STOP.");
    return;
  }
  if (!_site_connected()) {
    _log("⏭️ Ignorato: SITO NON CONNESSO.");
    return;
  }
  const ZonedTime at_dt = stamp_time(at_s, _deps.clock->now());
  // A stamp equal to the arming time also counts as pre-ARM.
  if (const auto armed_at = _armed_time(); armed_at && at_dt.instant <= *armed_at) {
    _log("⏭️ Ignorato: pre-ARM (signal=" + clipped(upper_unicode(sig)) + " at=" + iso_text(at_dt) + ").");
    return;
  }
  const std::string at_text = py_str(at_s);
  // Only the previously accepted stamp is compared, by its text; while none is stored (null), no
  // check applies.
  if (py_truthy(_last_signal_at) && at_text == py_str(_last_signal_at)) {
    _log("⏭️ Ignorato: duplicato at=" + clipped(at_text) + ".");
    return;
  }
  // Stored before the signal is validated, so a hold or an unknown signal also blocks a repeat of
  // its stamp.
  _last_signal_at = at_s;

  if (sig == "hold") {
    try {
      std::lock_guard<std::mutex> lock(_state_lock);
      _ui_state.decision = "HOLD";
      _ui_state.last_action = "NO ACTION";
      _ui_state.updated = at_text;
      _ui_state.symbol = pair;
    } catch (...) {
    }
    _log("🟡 HOLD " + clipped(pair) + " (" + clipped(at_text) + ") — no action");
    return;
  }
  if (sig != "buy" && sig != "sell") {
    _log("⚠️ Signal sconosciuto '" + clipped(sig) + "' (" + clipped(at_text) + ") — ignorato");
    return;
  }
  try {
    std::lock_guard<std::mutex> lock(_state_lock);
    _ui_state.decision = upper_unicode(sig);
    _ui_state.updated = at_text;
    _ui_state.symbol = pair;
  } catch (...) {
  }
  _log("📥 Signal RX — " + upper_unicode(sig) + " " + clipped(pair) + " (" + clipped(at_text) + ")");
  // Runs on the worker thread; anything it throws ends the pass in _run_pass.
  _execute_trade(pair, sig);
}

// ---------------------------------------------------------------- position and portfolio

DebtPosition TraderEngine::_position_by_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                             const std::string& base, const std::string& quote) {
  // Isolated mode reads the pair's isolated account; cross mode reads the whole cross account and
  // picks out base and quote.
  if (is_isolated) return isolated_debt_position(cli.margin_account_isolated(symbol), symbol);
  return cross_debt_position(cli.margin_account_cross(), base, quote);
}

std::optional<DebtPosition> TraderEngine::_log_portfolio_snapshot(BinanceMarginClient& cli, const std::string& symbol,
                                                                  bool is_isolated, const std::string& base,
                                                                  const std::string& quote, double price,
                                                                  const std::string& tag) {
  try {
    const DebtPosition p = _position_by_debt(cli, symbol, is_isolated, base, quote);
    // The caller may pass 0 to let the snapshot fetch the price; if that fetch fails, the
    // estimated equity is left out.
    if (price <= 0.0) {
      try {
        price = cli.ticker_price(symbol);
      } catch (...) {
        price = 0.0;
      }
    }
    std::string tag_text(trim_ascii(tag));
    // The tag is trimmed and followed by a space only when it is not empty.
    if (!tag_text.empty()) tag_text += " ";
    const std::string balances = " | free: " + base + " " + fixed_text(p.free_base, 6) + " " + quote + " " +
                                 fixed_text(p.free_quote, 2) + " | debt: " + base + " " +
                                 fixed_text(p.borrowed_base, 6) + " " + quote + " " + fixed_text(p.borrowed_quote, 2);
    std::string line = "📊 " + tag_text + "Portfolio " + symbol + " — pos=" + ascii_upper(p.pos);
    if (price > 0.0) {
      // Net quote plus net base at price. For example, free quote 100, no quote debt, free base
      // 0.001, base debt 0.002 at 50000: 100 − 0.001 × 50000 = 50.
      const double est_eq = (p.free_quote - p.borrowed_quote) + (p.free_base - p.borrowed_base) * price;
      line += " price=" + fixed_text(price, 8) + balances + " | est_eq: " + fixed_text(est_eq, 2) + " " + quote;
    } else {
      line += balances;
    }
    _log(line);
    return p;
  } catch (...) {
    _log("⚠️ Portfolio log error: " + current_error_text());
    // No position tells the prefetch caller that flatness is unknown, so its cache stays marked as
    // read while open.
    return std::nullopt;
  }
}

}  // namespace korvex
