// The position monitor and its protective-order guard: the engine's background
// watch over the pair of the `symbol` setting.

#include "trader_engine/engine.hpp"

#include "platform/text.hpp"
#include "trader_engine/helpers.hpp"
#include "trader_engine/values.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

namespace korvex {

using namespace engine_values;

namespace {

using namespace std::chrono_literals;

/// Seconds between two monitor passes, and between two runs of the guard.
constexpr double kMonitorEvery = 3.0;
constexpr double kGuardEvery = 12.0;
/// A debt below this share of the previous pass's counts as a residual.
constexpr double kResidualShare = 0.2;
/// Between the repayments and the read that reports what is left.
constexpr auto kAfterRepayPause = 300ms;

/// 0.0 for a value that is not a number.
double number_or_zero(double value) { return std::isnan(value) ? 0.0 : value; }

}  // namespace

void TraderEngine::_tick_position_monitor() {
  if (!_enabled.load()) return;
  if (!_site_connected()) return;
  const double now_ts = _deps.clock->epoch_seconds();
  if (now_ts < _pos_monitor_next) return;
  // Moved on first, so that a pass that returns early or fails also waits.
  _pos_monitor_next = now_ts + kMonitorEvery;

  const Settings s = _get_settings();
  const std::string api_key = setting_text(s, "api_key", "");
  const std::string api_secret = setting_text(s, "api_secret", "");
  if (api_key.empty() || api_secret.empty()) return;
  const std::string symbol = settings_symbol(s);
  const auto [base, quote] = _parse_symbol_parts(symbol);
  const bool is_isolated = is_isolated_mode(s);
  const bool auto_repay = setting_flag(s, "auto_repay", true);
  const double sl_pct = _pct(setting(s, "sl_pct"));
  const double tp_pct = _pct(setting(s, "tp_pct"));

  BinanceMarginClient cli = _new_client(api_key, api_secret);
  try {
    cli.sync_time();
  } catch (...) {
  }
  double price = 0.0;
  try {
    price = cli.ticker_price(symbol);
  } catch (...) {
    price = 0.0;
  }
  DebtPosition p;
  try {
    p = _position_by_debt(cli, symbol, is_isolated, base, quote);
  } catch (...) {
    return;  // the next pass compares with the last one that read the position
  }
  const double debt_total = p.borrowed_base + p.borrowed_quote;

  const std::optional<std::string> last_symbol = _pos_last.symbol;
  const std::string last_pos = _pos_last.pos;
  const double last_total = number_or_zero(_pos_last.debt_total);

  // A change since the previous pass on the same pair. The engine's own trades show
  // here too: they do not update what the monitor saw last.
  if (last_symbol == symbol) {
    if (is_open_position(last_pos) && p.pos == "flat") {
      try {
        std::lock_guard<std::mutex> lock(_state_lock);
        _ui_state.last_action = "CLOSE (BG)";
      } catch (...) {
      }
      _log("✅ POS CHIUSA (DEBT=0) — era " + ascii_upper(last_pos) + " (SL/TP o manuale)");
      try {
        _log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, "AfterCloseBG");
      } catch (...) {
      }
      try {
        cli.cancel_open_orders(symbol, is_isolated);  // such as the other protective order
      } catch (...) {
      }
      _set_last_entry(LastEntry{});
    } else if (last_pos == "flat" && is_open_position(p.pos) && debt_total > 0.0) {
      _log("📌 POS APERTA da DEBT (background) — " + ascii_upper(p.pos) + " | debt: " + base + " " +
           fixed_text(p.borrowed_base, 6) + " " + quote + " " + fixed_text(p.borrowed_quote, 2));
    }
  }

  try {
    _repay_residual_debt(cli, symbol, is_isolated, base, quote, auto_repay, p, debt_total, last_total);
  } catch (...) {
  }

  _guard_protective_orders(now_ts, symbol, is_isolated, auto_repay, sl_pct, tp_pct, cli, price, p.pos,
                           p.borrowed_base, p.free_base);

  try {
    double est_eq = 0.0;
    if (price > 0.0) {
      est_eq = p.free_quote + p.free_base * price - p.borrowed_quote - p.borrowed_base * price;
    }
    std::lock_guard<std::mutex> lock(_state_lock);
    _ui_state.position = p.pos;
    _ui_state.symbol = symbol;
    _ui_state.borrowed_base = p.borrowed_base;
    _ui_state.borrowed_quote = p.borrowed_quote;
    _ui_state.free_base = p.free_base;
    _ui_state.free_quote = p.free_quote;
    _ui_state.price = price;
    _ui_state.est_equity_quote = est_eq;
  } catch (...) {
  }

  _pos_last = LastPosition{symbol, p.pos, debt_total, p.borrowed_base, p.borrowed_quote};
}

void TraderEngine::_repay_residual_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                        const std::string& base, const std::string& quote, bool auto_repay,
                                        const DebtPosition& p, double debt_total, double last_total) {
  if (!(debt_total > 0.0 && last_total > 0.0 && debt_total < last_total * kResidualShare)) return;
  // An open order may still fill against the debt; without the list it is not known
  // whether one is open, so nothing is repaid until a pass can read it.
  Json orders;
  try {
    orders = cli.open_orders(symbol, is_isolated);
  } catch (...) {
    return;
  }
  if (py_truthy(orders)) return;

  _log("⚠️ Debito residuo rilevato — prima≈" + fixed_text(last_total, 8) + " ora≈" + fixed_text(debt_total, 8) +
       " | provo REPAY");
  if (!auto_repay) return;
  if (p.borrowed_base > 0.0) {
    try {
      cli.borrow_repay(base, p.borrowed_base, "REPAY", is_isolated, symbol);
    } catch (...) {
    }
  }
  if (p.borrowed_quote > 0.0) {
    try {
      cli.borrow_repay(quote, p.borrowed_quote, "REPAY", is_isolated, symbol);
    } catch (...) {
    }
  }
  _deps.clock->sleep_for(kAfterRepayPause);

  const DebtPosition after = _position_by_debt(cli, symbol, is_isolated, base, quote);
  const double debt2 = after.borrowed_base + after.borrowed_quote;
  if (debt2 <= 0.0) {
    _log("✅ Debito residuo saldato. Riparto flat.");
  } else {
    _log("⚠️ Debito residuo ancora presente: " + fixed_text(debt2, 8));
  }
}

void TraderEngine::_guard_protective_orders(double now_ts, const std::string& symbol, bool is_isolated,
                                            bool auto_repay, double sl_pct, double tp_pct, BinanceMarginClient& cli,
                                            double price, const std::string& pos, double borrowed_base,
                                            double free_base) {
  if (!is_open_position(pos)) return;
  if (!(sl_pct > 0.0 || tp_pct > 0.0)) return;
  if (now_ts < _guard_next) return;
  _guard_next = now_ts + kGuardEvery;  // a run that fails also waits

  try {
    // Without the list nothing is known: placing now could duplicate orders that are
    // open, so this run ends and the next one asks again.
    Json orders;
    try {
      orders = cli.open_orders(symbol, is_isolated);
    } catch (...) {
      return;
    }

    const bool is_long = pos == "long";
    const std::string want_side = is_long ? "SELL" : "BUY";  // the side that closes the position
    const auto [have_sl, have_tp] = protective_orders_of(orders, want_side);
    {
      std::lock_guard<std::mutex> lock(_state_lock);
      _ui_state.have_sl = have_sl;
      _ui_state.have_tp = have_tp;
    }

    // A long's stop-loss holds all its base: a take-profit beside it must be refused.
    if (is_long && have_sl) {
      if (tp_pct > 0.0 && !have_tp) _note_tp_left_out();
      return;
    }
    const bool missing_sl = sl_pct > 0.0 && !have_sl;
    const bool missing_tp = tp_pct > 0.0 && !have_tp;
    if (!missing_sl && !missing_tp) return;

    // The last opened position gives size and entry only when it is this position:
    // the watched pair, on the same side. A long is protected for what it holds (at
    // most what it bought), a short for what it sold, else for its debt.
    const bool entry_fits = _last_entry.symbol == symbol && _last_entry.side == (is_long ? "buy" : "sell");
    const double entry_qty = entry_fits ? number_or_zero(_last_entry.qty) : 0.0;
    double qty = is_long ? free_base : borrowed_base;
    if (entry_qty > 0.0) qty = is_long ? std::min(qty, entry_qty) : entry_qty;
    double entry = entry_fits ? number_or_zero(_last_entry.entry) : 0.0;
    if (entry <= 0.0) entry = price;
    if (qty <= 0.0 || entry <= 0.0) return;

    const Grid grid = grid_of(cli.exchange_filters(symbol));
    if (!is_long) {
      const double cover = _cover_quantity(qty, grid.step);
      const ProtectivePrices prices = _protective_prices(entry, false, sl_pct, tp_pct, grid.tick);
      if (missing_sl) {
        _log("🛡️ SL mancante → riposiziono");
        cli.place_sl_stop_limit(symbol, want_side, cover, prices.sl, is_isolated, auto_repay);
      }
      if (missing_tp) {
        _log("🎯 TP mancante → riposiziono");
        cli.place_tp_take_profit_limit(symbol, want_side, cover, prices.tp, is_isolated, auto_repay);
      }
      return;
    }

    // A long without its stop-loss: nothing of it may stay locked by what is left of
    // the old orders (a take-profit filled in part), so they all go, and the long is
    // protected again as a new one for the base it holds now.
    if (_floor_to_step(qty, grid.step) <= 0.0) return;  // less than a step: nothing to sell
    if (missing_sl) _log("🛡️ SL mancante → riposiziono");
    if (missing_tp) _log("🎯 TP mancante → riposiziono");
    cli.cancel_open_orders(symbol, is_isolated);
    const auto [base, quote] = _parse_symbol_parts(symbol);
    double held = _position_by_debt(cli, symbol, is_isolated, base, quote).unlocked_base;
    if (entry_qty > 0.0) held = std::min(held, entry_qty);
    _protect_position(cli, Protection{symbol, true, held, entry, sl_pct, tp_pct, is_isolated, auto_repay});
  } catch (...) {
    _log("⚠️ SL/TP non piazzati: " + current_error_text());
  }
}

}  // namespace korvex
