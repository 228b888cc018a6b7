// Trade execution: one "buy" or "sell" from the price and position check through the
// reversal to the opening order, its protective orders and the notice.

#include "trader_engine/engine.hpp"

#include "binance_margin/rate_limit.hpp"
#include "platform/error.hpp"
#include "platform/iso_time.hpp"
#include "platform/text.hpp"
#include "trader_engine/helpers.hpp"
#include "trader_engine/values.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace korvex {

using namespace engine_values;

namespace {

using namespace std::chrono_literals;

/// Between a closing order and the re-check of the account, so that the exchange
/// has settled the repayment.
constexpr auto kAfterClosePause = 600ms;
/// The share of what is available that an opening order uses.
constexpr double kOpenSafety = 0.995;

/// The pair's quantity step for a closing order; 0 (no stepping) when the filters
/// cannot be read. The client keeps the filters for the opening order.
double closing_step(BinanceMarginClient& cli, const std::string& symbol) {
  try {
    return amount_of(quantity_filter(cli.exchange_filters(symbol)), "stepSize", "quantity filter");
  } catch (...) {
    return 0.0;
  }
}

/// The pair's grid for an opening order; without the filters it goes out unstepped
/// and without a least quantity or value.
Grid opening_grid(BinanceMarginClient& cli, const std::string& symbol) {
  try {
    return grid_of(cli.exchange_filters(symbol));
  } catch (...) {
    return Grid{};
  }
}

const char* too_small_line(bool is_buy) {
  return is_buy ? "❌ BUY: qty troppo piccola per MARKET" : "❌ SELL: qty troppo piccola per MARKET";
}

/// What a failure line says of a market order the exchange ended without executing
/// anything.
std::string nothing_executed_text(const OpeningReply& reply) {
  return "order " + clipped(reply.order_id) + " " + clipped(reply.status) + ", executedQty 0";
}

}  // namespace

struct TraderEngine::TradeValues {
  explicit TradeValues(BinanceMarginClient& client) : cli(client) {}

  Settings s;  ///< the one settings record of the trade
  bool is_isolated = true;
  bool auto_borrow = true;
  bool auto_repay = true;
  double sl_pct = 0.0;  ///< fraction
  double tp_pct = 0.0;  ///< fraction
  std::string base;
  std::string quote;
  BinanceMarginClient& cli;
  double max_base = 0.0;   ///< cached borrow limits of the traded pair, else 0
  double max_quote = 0.0;
  double price = 0.0;      ///< ticker price read before any order
  DebtPosition after_close;
  std::optional<Grid> grid;  ///< the pair's grid, once read for the opening
};

// ---------------------------------------------------------------- position check and reversal

void TraderEngine::_execute_trade(const std::string& symbol, const std::string& signal) {
  const Settings s = _get_settings();
  const std::string api_key = setting_text(s, "api_key", "");
  const std::string api_secret = setting_text(s, "api_secret", "");
  if (api_key.empty() || api_secret.empty()) {
    _log("❌ Trade: API/Secret mancanti.");
    return;
  }

  auto [base, quote] = _parse_symbol_parts(symbol);
  BinanceMarginClient cli = _new_client(api_key, api_secret);
  TradeValues v(cli);
  v.s = s;
  v.is_isolated = is_isolated_mode(s);
  v.auto_borrow = setting_flag(s, "auto_borrow", true);
  v.auto_repay = setting_flag(s, "auto_repay", true);
  v.sl_pct = _pct(setting(s, "sl_pct"));
  v.tp_pct = _pct(setting(s, "tp_pct"));
  v.base = std::move(base);
  v.quote = std::move(quote);
  cli.sync_time();
  // The borrow limits serve only an opening, which is sized on the account found flat:
  // they are made sure of there (`_ensure_cached`), not before the position is known.

  try {
    v.price = cli.ticker_price(symbol);
  } catch (...) {
    _log("❌ Trade: ticker fail " + current_error_text());
    return;
  }

  // An order of an earlier trade whose answer was lost is settled by each reading of
  // the account, before anything reads the record.
  const auto pair_grid = [&] { return grid_of(cli.exchange_filters(symbol)); };
  DebtPosition before;
  try {
    before = _position_by_debt(cli, symbol, v.is_isolated, v.base, v.quote);
    _last_entry.settle(symbol, before, v.price, pair_grid);
    _log_portfolio_snapshot(cli, symbol, v.is_isolated, v.base, v.quote, v.price, "Before");
  } catch (...) {
    _log("❌ Trade: read position fail " + current_error_text());
    return;
  }

  // A base debt too small for any order keeps the account short: a "sell" would be
  // skipped as already short, and the exchange refuses the close of a "buy". It is
  // bought back first, and the trade goes on from the account as it is after that.
  if (before.pos == "short") {
    bool cleared = false;
    try {
      cleared = _clear_dust_debt(cli, symbol, v.is_isolated, v.base, before.borrowed_base, v.price);
    } catch (...) {
      _log("❌ Close FAIL: " + current_error_text());
      return;
    }
    if (cleared) {
      _deps.clock->sleep_for(kAfterClosePause);
      try {
        before = _position_by_debt(cli, symbol, v.is_isolated, v.base, v.quote);
      } catch (...) {
        _log("❌ Trade: read position fail " + current_error_text());
        return;
      }
    }
  }

  // Already on that side: the position and its protective orders stay as they are.
  if (signal == "buy" && before.pos == "long") {
    _log("✅ BUY ignorato: già LONG (debito quote presente).");
    return;
  }
  if (signal == "sell" && before.pos == "short") {
    _log("✅ SELL ignorato: già SHORT (debito base presente).");
    return;
  }

  // Every order this trade may send is worked out before anything is cancelled:
  // when none will go out, the position keeps its protective orders.
  bool cancelled = false;
  const auto cancel_orders = [&] {
    try {
      cli.cancel_open_orders(symbol, v.is_isolated);
    } catch (...) {
      // Whatever is left open shows in the next reads.
    }
    cancelled = true;
    _set_protection_marks(false, false);  // until the guard sees them again
  };

  // A flat account: only an opening can send an order, and nothing is cancelled
  // unless it will.
  if (before.pos == "flat") {
    const bool is_buy = signal == "buy";
    v.grid = opening_grid(cli, symbol);
    // A long bought without borrowing owes nothing and reads flat. While its base is
    // held, worth an order, a "buy" is already long: another opening would cancel
    // that long's protective orders and protect only what it adds. The engine's own
    // last long says so; without a record of it (after a restart), a protective sell
    // of the pair resting on that base does.
    if (is_buy) {
      const bool recorded = _last_entry.on(symbol, "buy");
      const double held = recorded ? _last_entry.own_long(symbol, before.free_base, *v.grid, v.price)
                                   : worth_an_order(before.free_base, *v.grid, v.price);
      bool already_long = recorded && held > 0.0;
      if (!recorded && held > 0.0) {
        try {
          const ProtectiveOrders resting = protective_orders_of(cli.open_orders(symbol, v.is_isolated), "SELL");
          already_long = resting.have_sl || resting.have_tp;
        } catch (...) {
          _log("❌ Trade: read open orders fail " + current_error_text());
          return;
        }
      }
      if (already_long) {
        _log("✅ BUY ignorato: già LONG (" + v.base + " " + fixed_text(held, 8) + " in portafoglio, senza debito).");
        return;
      }
    }
    // Below the pair's least the opening sends nothing, so whatever rests stays in
    // place; what the open orders lock counts as available, since the cancel frees it.
    _ensure_cached(cli, symbol, v.is_isolated);
    _take_limits(symbol, v);
    try {
      if (_opening_quantity(is_buy, before, v, *v.grid) <= 0.0) {
        _log(too_small_line(is_buy));
        return;
      }
    } catch (...) {
      _log("❌ OPEN FAIL: " + current_error_text());
      return;
    }
    cancel_orders();
  }

  // The engine's own close ends the record of the position it closes once the account
  // shows that position gone (`OpeningRecord::settle`): the re-check below, or, when
  // the close's answer is lost, the next reading. A refusal leaves the record as it is.
  bool closing = false;
  // An order the exchange ended without executing anything closed nothing: a refusal.
  const auto closed_nothing = [&](const Json& res_close) {
    const OpeningReply closed = read_opening_reply(res_close, v.base);
    if (!closed.executed_nothing()) return false;
    _last_entry.refused();
    _log("❌ Close FAIL: " + nothing_executed_text(closed));
    return true;
  };
  try {
    // The exchange takes only whole steps: a long's closing quantity goes down to the
    // step. A short is closed for what it owes, its base debt with interest less the
    // base it holds free, so that no base is bought beyond it: with auto-repay the
    // free base repays its share first, and the buy covers the rest and the
    // commission the exchange keeps of the base bought, up to the step. What the
    // orders lock counts as held, since the cancel frees it.
    if (before.pos == "long" && signal == "sell") {
      double qty = before.free_base * kCloseLongShare;
      if (qty > 0.0) qty = _floor_to_step(qty, closing_step(cli, symbol));
      // Nothing to sell (the debt may be another position's, on a cross account):
      // nothing is cancelled, and the re-check below stops the trade.
      if (qty > 0.0) {
        cancel_orders();
        _log("🔁 Closing LONG...");
        _cached.read_while_open = true;  // the account changes whatever the answer
        _last_entry.close_sent(symbol, "long");
        closing = true;
        const Json res_close = cli.close_long_sell(symbol, qty, v.is_isolated, v.auto_repay);
        if (closed_nothing(res_close)) return;
        _log("✅ CLOSE LONG OK — orderId=" + clipped(text_member(res_close, "orderId", "close order reply")));
        _log_partly_executed(read_opening_reply(res_close, v.base), v.base);
        _deps.clock->sleep_for(kAfterClosePause);
      }
    } else if (before.pos == "short" && signal == "buy") {
      const double repay = v.auto_repay ? std::min(before.unlocked_base, before.borrowed_base) : 0.0;
      const double owed = owed_base(before);
      const double qty = owed > 0.0 ? _cover_quantity(owed, closing_step(cli, symbol)) : 0.0;
      if (repay > 0.0 || qty > 0.0) {
        cancel_orders();
        _log("🔁 Closing SHORT...");
        _cached.read_while_open = true;  // the account changes whatever the answer
        _last_entry.close_sent(symbol, "short");
        closing = true;
        if (repay > 0.0) {
          cli.borrow_repay(v.base, repay, "REPAY", v.is_isolated, symbol);
          _log("✅ REPAY " + v.base + " " + fixed_text(repay, 8) + " dal saldo libero");
        }
        if (qty > 0.0) {
          const Json res_close = cli.close_short_buy(symbol, qty, v.is_isolated, v.auto_repay);
          if (closed_nothing(res_close)) return;
          _log("✅ CLOSE SHORT OK — orderId=" + clipped(text_member(res_close, "orderId", "close order reply")));
          _log_partly_executed(read_opening_reply(res_close, v.base), v.base);
        }
        _deps.clock->sleep_for(kAfterClosePause);
      }
    }
  } catch (...) {
    // Refused (or not sent at all): nothing was closed. Otherwise it may have been.
    if (closing && current_error_refused()) _last_entry.refused();
    _log("❌ Close FAIL: " + current_error_text());
    return;
  }

  try {
    v.after_close = _position_by_debt(cli, symbol, v.is_isolated, v.base, v.quote);
    // The position the close leaves on the same side (executed in part, or not at
    // all) keeps its record, and the guard protects it for what it holds or owes now.
    _last_entry.settle(symbol, v.after_close, v.price, pair_grid);
    _log_portfolio_snapshot(cli, symbol, v.is_isolated, v.base, v.quote, v.price, "AfterClose");
  } catch (...) {
    _log("❌ Recheck fail: " + current_error_text());
    return;
  }
  if (v.after_close.pos != "flat") {
    _log("⚠️ Non flat dopo close (pos=" + v.after_close.pos + ") — stop.");
    return;
  }

  // After a close the opening is sized from what the account may borrow now.
  if (before.pos != "flat") {
    _ensure_cached(cli, symbol, v.is_isolated);
    _take_limits(symbol, v);
  }
  // Found flat without a close of this trade's (closed meanwhile in the background):
  // what rested for that position goes before the opening.
  if (!cancelled) cancel_orders();
  _open_position(symbol, signal, v);
}

void TraderEngine::_take_limits(const std::string& symbol, TradeValues& v) const {
  v.max_base = _cached.symbol == symbol ? _cached.max_base : 0.0;
  v.max_quote = _cached.symbol == symbol ? _cached.max_quote : 0.0;
}

void TraderEngine::_log_partly_executed(const OpeningReply& reply, const std::string& base) {
  if (!reply.executed_in_part()) return;
  _log("⚠️ Ordine eseguito in parte: " + fixed_text(reply.executed_qty, 8) + " di " + fixed_text(reply.orig_qty, 8) +
       " " + base + " (" + clipped(reply.status) + ")");
}

// ---------------------------------------------------------------- opening

void TraderEngine::_open_position(const std::string& symbol, const std::string& signal, const TradeValues& v) {
  const bool is_buy = signal == "buy";
  const std::string side = is_buy ? "BUY" : "SELL";
  double qty = 0.0;
  Grid grid;
  try {
    grid = v.grid ? *v.grid : opening_grid(v.cli, symbol);
    qty = _opening_quantity(is_buy, v.after_close, v, grid);
  } catch (...) {
    _log("❌ OPEN FAIL: " + current_error_text());
    return;
  }
  if (qty <= 0.0) {
    _log(too_small_line(is_buy));
    return;
  }
  _log(std::string(is_buy ? "🟢 OPEN BUY — qty=" : "🔴 OPEN SELL — qty=") + fixed_text(qty, 6) + " " + v.base +
       " (ALL)");
  // Its record, kept beside the one that stands until it is known to have executed:
  // the guard protects this order's position from this trade's price (until the
  // answer gives the fill), never from an older position's entry, and a long is the
  // base above what the account holds now.
  _last_entry.opening_sent(symbol, signal, v.price, qty, v.after_close.free_base, grid);
  _cached.read_while_open = true;  // the account changes whatever the answer
  Json res;
  try {
    res = is_buy ? v.cli.market_buy_qty(symbol, qty, v.is_isolated, v.auto_borrow, v.auto_repay)
                 : v.cli.market_sell_qty(symbol, qty, v.is_isolated, v.auto_borrow, v.auto_repay);
  } catch (...) {
    // Refused (or not sent at all): nothing was opened. Otherwise it may stand, and
    // the next reading of the account settles it.
    if (current_error_refused()) _last_entry.refused();
    _log("❌ OPEN FAIL: " + current_error_text());
    return;
  }

  const OpeningReply opened = read_opening_reply(res, v.base);
  // As the log line and the notice quote it (the client took the key and the secret
  // out of the reply).
  const std::string order_id = clipped(opened.order_id);
  // An order the exchange ended without executing anything opened nothing.
  if (opened.executed_nothing()) {
    _last_entry.refused();
    _log("❌ OPEN FAIL: " + nothing_executed_text(opened));
    return;
  }
  // The order stands from here on: nothing below ends the trade early.
  try {
    std::lock_guard<std::mutex> lock(_state_lock);
    _ui_state.last_action = "OPEN " + side;
    _ui_state.symbol = symbol;
  } catch (...) {
  }
  _log("✅ OPEN OK — side=" + side + " orderId=" + order_id);
  _log_partly_executed(opened, v.base);
  const std::optional<DebtPosition> after_open =
      _log_portfolio_snapshot(v.cli, symbol, v.is_isolated, v.base, v.quote, v.price, "AfterOpen");

  // What the account holds of the order: a buy's commission is taken from the base
  // asset bought, and a protective order for more than is held would be refused.
  const double held_qty = opened.net_qty;
  // The average fill, else the ticker price.
  _last_entry.opening_filled(
      opened.executed_qty > 0.0 && opened.quote_qty > 0.0 ? opened.quote_qty / opened.executed_qty : v.price,
      held_qty);

  // From the price read before the order, not the average fill.
  if (held_qty > 0.0 && (v.sl_pct > 0.0 || v.tp_pct > 0.0)) {
    // A short is protected, as the guard protects it, for what it owes after the sell:
    // a sell of base the account held borrows less than it sells, or nothing.
    double qty = held_qty;
    if (is_buy && _last_entry.entry().dust_before > 0.0 && after_open) {
      // Base held before, too little for an order, counts with the long: sold together.
      try {
        qty = std::min(after_open->unlocked_base, _last_entry.long_base(symbol, after_open->free_base));
      } catch (...) {
        qty = held_qty;
      }
    }
    if (!is_buy) {
      qty = 0.0;
      try {
        qty = owed_base(after_open ? *after_open : _position_by_debt(v.cli, symbol, v.is_isolated, v.base, v.quote));
        if (qty <= 0.0) _log("⚠️ SL/TP non piazzati: nessun debito " + v.base + " da coprire");
      } catch (...) {
        _log("⚠️ SL/TP non piazzati: " + current_error_text());
      }
    }
    if (qty > 0.0) {
      _protect_position(v.cli, Protection{symbol, is_buy, qty, v.price, v.sl_pct, v.tp_pct, v.is_isolated,
                                          v.auto_repay});
    }
  }
  if (setting_flag(v.s, "email_enabled", false)) _send_trade_notice(symbol, signal, v.s, order_id);
}

double TraderEngine::_opening_quantity(bool is_buy, const DebtPosition& p, const TradeValues& v, const Grid& grid) {
  // Everything available: the balance of the paying asset plus, with auto-borrow, the
  // borrow limit (already cut by the safety percentage).
  double qty = 0.0;
  if (is_buy) {
    const double avail = v.auto_borrow ? p.free_quote + v.max_quote : p.free_quote;
    const double spend = std::max(0.0, avail * kOpenSafety);
    qty = v.price > 0.0 ? spend / v.price : 0.0;
  } else {
    const double avail = v.auto_borrow ? p.free_base + v.max_base : p.free_base;
    qty = std::max(0.0, avail * kOpenSafety);
  }
  if (grid.step > 0.0) qty = _floor_to_step(qty, grid.step);
  return meets_minimum(grid, qty, v.price) ? qty : 0.0;
}

// ---------------------------------------------------------------- protective orders

void TraderEngine::_set_protection_marks(bool have_sl, bool have_tp) {
  try {
    std::lock_guard<std::mutex> lock(_state_lock);
    _ui_state.have_sl = have_sl;
    _ui_state.have_tp = have_tp;
  } catch (...) {
  }
}

void TraderEngine::_remember_not_placed(const std::string& symbol, bool is_long, double qty, double price,
                                        bool price_past) {
  double retry_at = 0.0;
  if (!price_past) {
    // An order that could not go out during the exchange's pause goes at its end; one
    // the exchange refused, a minute from now.
    const auto seconds_of = [](WallTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
    const WallTime now = _deps.clock->now();
    const std::optional<WallTime> pause_end = exchange_pause::end_in_force(now);
    retry_at = pause_end ? seconds_of(*pause_end) : seconds_of(now) + kRefusedRetryAfter;
  }
  _last_entry.notes.not_placed = PositionNotes::NotPlaced{symbol, is_long, qty, price, price_past, retry_at};
}

void TraderEngine::_note_tp_left_out() {
  if (_last_entry.notes.tp_left_out) return;
  _last_entry.notes.tp_left_out = true;
  _log("⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato");
}

bool TraderEngine::_meets_minimum(const Grid& grid, double qty, const ProtectivePrices& prices) {
  for (const double price : {prices.sl, prices.tp}) {
    if (price > 0.0 && !meets_minimum(grid, qty, price)) {
      if (!_last_entry.notes.below_minimum) {
        _last_entry.notes.below_minimum = true;
        _log("⚠️ SL/TP non piazzati: qty=" + fixed_text(qty, 8) + " sotto il minimo del pair (minQty=" +
             fixed_text(grid.min_qty, 8) + " minNotional=" + fixed_text(grid.min_notional, 8) + ")");
      }
      return false;
    }
  }
  return true;
}

bool TraderEngine::_oco_may_stand(BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                                  const std::string& close_side) {
  Json orders;
  try {
    orders = cli.open_orders(symbol, is_isolated);
  } catch (...) {
    _log("⚠️ SL/TP non verificati: " + current_error_text());
    return true;
  }
  if (!has_order_on_side(orders, close_side)) return false;
  _log("🛡️🎯 OCO SL/TP: esito incerto, ordini aperti presenti");
  return true;
}

TraderEngine::StopOutcome TraderEngine::_protect_position(BinanceMarginClient& cli, const Protection& p) {
  const char* const not_placed = "⚠️ SL/TP non piazzati: ";
  StopOutcome outcome = StopOutcome::None;
  try {
    const Grid grid = grid_of(cli.exchange_filters(p.symbol));  // from the client's cache after the sizing
    const double qty = _protective_quantity(p.qty, p.is_long, grid.step);
    const ProtectivePrices prices = _protective_prices(p.entry, p.is_long, p.sl_pct, p.tp_pct, grid.tick);
    const std::string close_side = p.is_long ? "SELL" : "BUY";
    // A refused stop-loss (or lone take-profit) is remembered for the guard, which
    // sends it again when the price is back or a minute later, as the refusal says.
    bool for_price = false;  // the last refusal said that the price had passed the order
    const auto settle = [&](StopOutcome result) {
      outcome = result;
      if (result == StopOutcome::Refused) {
        _remember_not_placed(p.symbol, p.is_long, qty, prices.sl > 0.0 ? prices.sl : prices.tp, for_price);
      }
      if (result == StopOutcome::Placed) _last_entry.notes.not_placed.reset();
    };

    // The exchange refuses what is below the pair's least; nothing of it is sent.
    if (!_meets_minimum(grid, qty, prices)) return outcome;

    const auto place_sl = [&] {
      _log("🛡️ SL: " + fixed_text(prices.sl, 8));
      cli.place_sl_stop_limit(p.symbol, close_side, qty, prices.sl, p.is_isolated, p.auto_repay);
    };
    const auto place_tp = [&] {
      _log("🎯 TP: " + fixed_text(prices.tp, 8));
      cli.place_tp_take_profit_limit(p.symbol, close_side, qty, prices.tp, p.is_isolated, p.auto_repay);
    };
    // A single order; a failure is reported, since the log would otherwise read as if
    // the position were protected.
    const auto attempt = [&](const auto& place) -> StopOutcome {
      try {
        place();
        return StopOutcome::Placed;
      } catch (const Error& e) {
        _log(not_placed + std::string(e.what()));
        for_price = refused_for_price(e);
        return e.outcome() == RequestOutcome::Refused ? StopOutcome::Refused : StopOutcome::Unknown;
      } catch (...) {
        _log(not_placed + current_error_text());
        return StopOutcome::Unknown;
      }
    };

    if (prices.sl > 0.0 && prices.tp > 0.0) {
      RequestOutcome oco = RequestOutcome::Unknown;
      try {
        cli.place_oco_sl_tp(p.symbol, close_side, qty, prices.tp, prices.sl, prices.sl, p.is_isolated, p.auto_repay);
        _log("🛡️🎯 OCO SL/TP: SL=" + fixed_text(prices.sl, 8) + " TP=" + fixed_text(prices.tp, 8));
        settle(StopOutcome::Placed);
        return outcome;
      } catch (const Error& e) {
        oco = e.outcome();
      } catch (...) {
        // Nothing known of what reached the exchange.
      }
      // Only a refusal says that the pair is not there. Otherwise it may stand, and
      // single orders beside it would close the position twice.
      if (oco != RequestOutcome::Refused && _oco_may_stand(cli, p.symbol, p.is_isolated, close_side)) {
        settle(StopOutcome::Unknown);
        return outcome;
      }

      // One by one. A stop-loss that rests, or may, closes the whole position: a
      // take-profit beside it would close it a second time (a long's sell must be
      // refused, a short's buy locks quote again and, both filled, leaves a long). It
      // goes out only when the stop-loss surely does not rest.
      settle(attempt(place_sl));
      if (outcome != StopOutcome::Refused) {
        if (outcome == StopOutcome::Placed) _note_tp_left_out();
        return outcome;
      }
      try {
        place_tp();
      } catch (...) {
        _log(not_placed + current_error_text());
      }
      return outcome;
    }
    if (prices.sl > 0.0) settle(attempt(place_sl));
    if (prices.tp > 0.0) settle(attempt(place_tp));  // the only protective order
  } catch (...) {
    _log(not_placed + current_error_text());
  }
  return outcome;
}

// ---------------------------------------------------------------- notice

void TraderEngine::_send_trade_notice(const std::string& symbol, const std::string& signal, const Settings& s,
                                      const std::string& order_id) {
  try {
    const EmailSender sender = _deps.email_sender(s);
    const std::string action = ascii_upper(signal) + " " + symbol;
    const std::string subject = "Korvex Helmsman — " + action;
    const std::string body = "Azione eseguita: " + action + "\n" + "orderId: " + order_id + "\n" + "UTC: " +
                             iso_text_utc(_deps.clock->now()) + "\n";
    sender.send(subject, body);
    _log("📧 Email inviata.");
  } catch (...) {
    _log("❌ Email FAIL: " + current_error_text());
  }
}

}  // namespace korvex
