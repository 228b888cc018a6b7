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

/// Half the exchange's finest amount: what lies between two amounts read as doubles
/// that the exchange writes alike.
constexpr double kHalfUnit = 0.000000005;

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
  // The exchange lends less while a position is open: the pair's cached limits are
  // read again before the next opening.
  if (is_open_position(p.pos) && _cached.symbol == symbol) _cached.read_while_open = true;

  // An order whose answer was lost is settled by this reading before anything reads
  // the record: the account shows whether it executed.
  const auto pair_grid = [&] { return grid_of(cli.exchange_filters(symbol)); };
  // What the guard watches: the position by its debt, or a long the engine bought with
  // the account's own funds, which owes nothing and reads flat, while the base it bought
  // is held above what the account held before it. Once it is not, that long is gone
  // (its stop-loss or take-profit filled, or it was sold by hand) and so is its record.
  // Without a price or the pair's filters this pass cannot tell that, nor settle an
  // order that needs them: it counts no position closed, cancels nothing, and leaves
  // the record, the order unsettled and the panel's marks as they are.
  std::string guarded = p.pos;
  bool untold = !_last_entry.settle(symbol, p, price, pair_grid);
  if (!untold && p.pos == "flat" && _last_entry.on(symbol, "buy")) {
    try {
      // No base above what was held before is no long, without asking for the filters.
      if (_last_entry.long_base(symbol, p.free_base) <= 0.0) {
        _last_entry.end();
      } else if (!(price > 0.0)) {
        untold = true;  // no price to value that base at
      } else if (_last_entry.own_long(symbol, p.free_base, pair_grid(), price) > 0.0) {
        guarded = "long";
      } else {
        _last_entry.end();
      }
    } catch (...) {
      untold = true;  // the filters unread
    }
  }

  const std::optional<std::string> last_symbol = _pos_last.symbol;
  const std::string last_pos = _pos_last.pos;
  const double last_total = number_or_zero(_pos_last.debt_total);

  // A change since the previous pass on the same pair. The engine's own trades show
  // here too: they do not update what the monitor saw last. A position reversed into
  // a long bought with own funds is not a close: that long keeps its orders.
  if (last_symbol == symbol && !untold) {
    if (is_open_position(last_pos) && guarded == "flat") {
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
      _last_entry.end();
    } else if (last_pos == "flat" && is_open_position(p.pos) && debt_total > 0.0) {
      _log("📌 POS APERTA da DEBT (background) — " + ascii_upper(p.pos) + " | debt: " + base + " " +
           fixed_text(p.borrowed_base, 6) + " " + quote + " " + fixed_text(p.borrowed_quote, 2));
    }
  }

  bool settled = false;
  try {
    settled = _repay_residual_debt(cli, symbol, is_isolated, base, quote, auto_repay, p, debt_total, last_total,
                                   price);
  } catch (...) {
  }

  // A debt just settled leaves nothing to protect; the next pass reads the account anew.
  if (!settled) {
    _guard_protective_orders(now_ts, symbol, is_isolated, auto_repay, sl_pct, tp_pct, cli, price, guarded,
                             p.borrowed_base, p.free_base);
  }
  // Nothing to protect: no protective order is shown until the guard sees one again.
  if (settled || (guarded == "flat" && !untold)) _set_protection_marks(false, false);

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

  // A pass that cannot tell leaves the position it compares with to the next one that can.
  const std::string seen = untold && last_symbol == symbol ? last_pos : p.pos;
  _pos_last = LastPosition{symbol, seen, debt_total, p.borrowed_base, p.borrowed_quote};
}

bool TraderEngine::_repay_residual_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                        const std::string& base, const std::string& quote, bool auto_repay,
                                        const DebtPosition& p, double debt_total, double last_total, double price) {
  if (!(debt_total > 0.0 && last_total > 0.0 && debt_total < last_total * kResidualShare)) return false;
  // An open order may still fill against the debt; without the list it is not known
  // whether one is open, so nothing is repaid until a pass can read it.
  Json orders;
  try {
    orders = cli.open_orders(symbol, is_isolated);
  } catch (...) {
    return false;
  }
  if (py_truthy(orders)) return false;

  _log("⚠️ Debito residuo rilevato — prima≈" + fixed_text(last_total, 8) + " ora≈" + fixed_text(debt_total, 8) +
       " | provo REPAY");
  if (!auto_repay) return false;
  // With no order open, nothing is locked: what the account holds is free, and only
  // that can repay. A REPAY of an asset it holds none of is refused, so none is sent.
  if (p.borrowed_base > 0.0) {
    bool cleared = false;
    if (p.unlocked_base < p.borrowed_base) {
      try {
        cleared = _clear_dust_debt(cli, symbol, is_isolated, base, p.borrowed_base, price);
      } catch (...) {
      }
    }
    if (!cleared && p.unlocked_base > 0.0) {
      try {
        cli.borrow_repay(base, p.borrowed_base, "REPAY", is_isolated, symbol);
      } catch (...) {
      }
    }
  }
  if (p.borrowed_quote > 0.0 && p.free_quote > 0.0) {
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
    return true;
  }
  _log("⚠️ Debito residuo ancora presente: " + fixed_text(debt2, 8));
  return false;
}

bool TraderEngine::_clear_dust_debt(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                    const std::string& base, double base_debt, double price) {
  double qty = 0.0;
  try {
    qty = _dust_clearing_quantity(base_debt, grid_of(cli.exchange_filters(symbol)), price);
  } catch (...) {
    return false;
  }
  if (qty <= 0.0) return false;
  _log("🧹 Debito residuo sotto il minimo (" + base + " " + fixed_text(base_debt, 8) + ") → BUY " +
       fixed_text(qty, 8) + " per saldarlo");
  cli.close_short_buy(symbol, qty, is_isolated, true);  // what it buys repays the debt
  return true;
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
    _set_protection_marks(have_sl, have_tp);
    // A take-profit that has begun to fill, with the price still at it, is taking the
    // profit: its stop-loss leg went with the first fill, and an OCO at the same
    // take-profit would be refused. It is left to finish; once the price is back on
    // the near side, the position is protected as below.
    if (take_profit_filling_at(orders, want_side, price)) return;

    const bool missing_sl = sl_pct > 0.0 && !have_sl;
    const bool missing_tp = tp_pct > 0.0 && !have_tp;
    // A long's stop-loss holds all its base: a take-profit beside it must be refused.
    if (is_long && have_sl) {
      if (missing_tp) _note_tp_left_out();
      return;
    }
    // What a short's resting buys would still buy: checked against what it owes now.
    const double resting = is_long ? 0.0 : largest_protective_remainder(orders, want_side);
    if (!missing_sl && !missing_tp && resting <= 0.0) return;

    // The last opened position gives size and entry only when it is this position:
    // the watched pair, on the same side. A long is protected for what it holds (at
    // most what it bought); a short for what it owes now, its base debt with interest
    // less the base it holds, which a fill already bought without repaying (never
    // what it first sold: a leg filled in part has repaid some of that).
    const bool entry_fits = _last_entry.on(symbol, is_long ? "buy" : "sell");
    double basis = is_long ? free_base : std::max(0.0, borrowed_base - free_base);
    if (is_long && entry_fits) basis = _last_entry.long_base(symbol, free_base);
    double entry = entry_fits ? number_or_zero(_last_entry.entry().entry) : 0.0;
    if (entry <= 0.0) entry = price;
    if (basis <= 0.0 || entry <= 0.0) return;  // nothing held, or nothing owed; or no price

    const Grid grid = grid_of(cli.exchange_filters(symbol));
    const double qty = _protective_quantity(basis, is_long, grid.step);
    const ProtectivePrices prices = _protective_prices(entry, is_long, sl_pct, tp_pct, grid.tick);
    // A buy that would bring in more than the debt by over a step, as a single
    // stop-loss beside a take-profit filled in part does: the rest would be a long.
    const bool over = resting > qty + grid.step + kHalfUnit;
    // A buy that, after the commission, would no longer repay what is owed now: the
    // interest has grown past the cover's margin, and its fill would leave debt.
    const bool under = resting > 0.0 && resting * (1.0 - kBuyCommissionShare) < basis - kHalfUnit;
    if (have_sl && !over && !under) {
      if (missing_tp) _note_tp_left_out();  // a second buy beside the stop-loss
      return;
    }
    if (!missing_sl && !missing_tp && !over && !under) return;

    if (!_meets_minimum(grid, qty, prices)) return;
    // The order that guards the position: its stop-loss, else its lone take-profit.
    const double guard_price = prices.sl > 0.0 ? prices.sl : prices.tp;
    std::optional<PositionNotes::NotPlaced>& not_placed = _last_entry.notes.not_placed;
    const bool same = not_placed && not_placed->symbol == symbol && not_placed->is_long == is_long &&
                      not_placed->qty == qty && not_placed->price == guard_price;
    // The last price is past it: it would trigger at once, and the exchange refuses it.
    const bool past = price > 0.0 && (prices.sl > 0.0 ? (is_long ? price <= prices.sl : price >= prices.sl)
                                                      : (is_long ? price >= prices.tp : price <= prices.tp));
    if (prices.sl > 0.0 && past) {
      // Whatever rests is left in place until the price is back.
      if (!(same && not_placed->price_past)) {
        _log("⚠️ SL non piazzato: prezzo " + fixed_text(price, 8) + " già oltre lo stop " + fixed_text(prices.sl, 8) +
             " — ordini lasciati come sono");
      }
      _remember_not_placed(symbol, is_long, qty, prices.sl, true);
      return;
    }
    // The same order refused before goes again once its refusal may have passed: the
    // price back on the near side, a minute gone for any other reason, or the pause
    // over that kept it from going out.
    if (same && (not_placed->price_past ? past : now_ts < not_placed->retry_at)) {
      return;
    }

    // Nothing of the position may stay held by what is left of the old orders (a leg
    // filled in part), so they all go, and it is protected again as a new one for what
    // it holds or owes after the cancel.
    if (missing_sl) _log("🛡️ SL mancante → riposiziono");
    if (over && !missing_sl) {
      _log("🛡️ SL/TP oltre il debito (qty=" + fixed_text(resting, 8) + " > " + fixed_text(qty, 8) + ") → riposiziono");
    }
    if (under && !missing_sl) {
      _log("🛡️ SL/TP sotto il debito (qty=" + fixed_text(resting, 8) + " < " + fixed_text(qty, 8) + ") → riposiziono");
    }
    if (missing_tp) _log("🎯 TP mancante → riposiziono");
    cli.cancel_open_orders(symbol, is_isolated);
    const auto [base, quote] = _parse_symbol_parts(symbol);
    const DebtPosition now = _position_by_debt(cli, symbol, is_isolated, base, quote);
    double held = is_long ? now.unlocked_base : owed_base(now);
    if (is_long && entry_fits) held = std::min(held, _last_entry.long_base(symbol, now.free_base));
    const StopOutcome stop = _protect_position(
        cli, Protection{symbol, is_long, held, entry, sl_pct, tp_pct, is_isolated, auto_repay});
    // Kept with this run's quantity and price, which the next runs compare with.
    if (stop == StopOutcome::Refused && not_placed) {
      not_placed->qty = qty;
      not_placed->price = guard_price;
    }
  } catch (...) {
    _log("⚠️ SL/TP non piazzati: " + current_error_text());
  }
}

}  // namespace korvex
