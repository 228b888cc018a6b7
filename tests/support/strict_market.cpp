/*
 * Plays a margin-trading venue for tests on top of a FakeExchange, holding balances and resting
 * orders in fixed-point Units with eight decimals. The constructor registers one handler for a set
 * of GET, POST and DELETE paths, and every request enters through answer. answer first consumes
 * queued one-off refusals, then carry_out dispatches to the price, exchange-info, account,
 * borrow/repay, order, OCO and cancel handlers. Base and quote StrictAsset balances, the _orders
 * list and the queues are shared state, guarded by _mutex, which answer and each setter or
 * accessor take. Resting orders fill only when move_price reaches them, and fill returns their
 * unused lock before settle pays and credits each side.
 */
#include "support/strict_market.hpp"

#include "platform/json.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvex::testing {

namespace {

// Eight decimal places, so "1.5" is held as 150'000'000 units.
constexpr Units kOne = 100'000'000;  // units in 1.0

// Every rejection below goes through here: status 400 with a JSON body carrying the numeric error
// code and the message.
CannedReply refusal(int code, const std::string& msg) {
  return CannedReply{400, Json{{"code", code}, {"msg", msg}}.dump()};
}

// Built once on first call; each call hands back the same object, which callers copy into their
// reply.
const CannedReply& lot_size_refusal() {
  static const CannedReply reply = refusal(-1013, "Filter failure: LOT_SIZE");
  return reply;
}

const CannedReply& insufficient_balance() {
  static const CannedReply reply = refusal(-2010, "Account has insufficient balance for requested action.");
  return reply;
}

// The parameter name is spliced into the message, e.g. key "side" gives "Mandatory parameter
// 'side' was not sent, ...".
CannedReply missing(const char* key) {
  return refusal(-1102, std::string("Mandatory parameter '") + key +
                            "' was not sent, was empty/null, or malformed.");
}

/// a × b of two amounts, truncated to the finest unit.
Units times(Units a, Units b) { return static_cast<Units>(static_cast<__int128>(a) * b / kOne); }

// A step of zero or less disables the check; otherwise the value must be a whole multiple, e.g.
// 150'000 units on a step of 100'000 fails.
bool on_grid(Units value, Units step) { return step <= 0 || value % step == 0; }

// Unlike units(), a bad string throws invalid_argument, so a malformed setup value or test
// argument fails loudly instead of becoming nullopt.
Units required_units(const std::string& text) {
  const auto value = StrictMarket::units(text);
  if (!value) throw std::invalid_argument("not an amount: " + text);
  return *value;
}

// Side effects that let a market order borrow whatever it lacks in free balance.
bool borrows(const std::string& side_effect) {
  return side_effect == "MARGIN_BUY" || side_effect == "AUTO_BORROW_REPAY";
}

// Side effects that send a fill's proceeds to the received asset's loan before crediting the rest.
bool repays(const std::string& side_effect) {
  return side_effect == "AUTO_REPAY" || side_effect == "AUTO_BORROW_REPAY";
}

/// Pays up to `amount` of a loan, interest first; returns what was paid.
Units repay_loan(StrictAsset& a, Units amount) {
  // Interest is paid before principal: with amount 10, interest 3 and borrowed 20 it pays 3 then 7
  // and returns 10; with borrowed 4 it pays 3 then 4 and returns 7, leaving 3 with the caller.
  const Units interest = std::min(amount, a.interest);
  a.interest -= interest;
  const Units principal = std::min(amount - interest, a.borrowed);
  a.borrowed -= principal;
  return interest + principal;
}

// Stop types trigger on a move against the position, take-profit types on a move in its favour.
bool is_stop(const std::string& type) { return type == "STOP_LOSS" || type == "STOP_LOSS_LIMIT"; }
bool is_take_profit(const std::string& type) { return type == "TAKE_PROFIT" || type == "TAKE_PROFIT_LIMIT"; }

/// True when an order of `type` on `side` with `stop` triggers at the price `last`.
bool triggers(const std::string& type, const std::string& side, Units stop, Units last) {
  // A SELL STOP_LOSS with stop 90 triggers once last is 90 or lower; a BUY stop once last is at or
  // above the stop; take-profit is the mirror. Every other type, LIMIT_MAKER included, returns
  // false.
  const bool sell = side == "SELL";
  if (is_stop(type)) return sell ? last <= stop : last >= stop;
  if (is_take_profit(type)) return sell ? last >= stop : last <= stop;
  return false;
}

}  // namespace

// Always prints exactly eight decimals by left-padding the remainder: 150'000'000 gives
// "1.50000000", 5 gives "0.00000005" and -5 gives "-0.00000005".
std::string StrictMarket::text(Units amount) {
  const bool negative = amount < 0;
  const auto magnitude = static_cast<unsigned long long>(negative ? -amount : amount);
  std::string fraction = std::to_string(magnitude % kOne);
  fraction.insert(0, 8 - fraction.size(), '0');
  return (negative ? "-" : "") + std::to_string(magnitude / kOne) + "." + fraction;
}

// Accepts only digits with at most one point: no sign, exponent or spaces, and a second '.' falls
// through to the non-digit rejection. "0.1" gives 10'000'000, ".5" gives 50'000'000, while "", "."
// and "1.000000001" give nullopt.
std::optional<Units> StrictMarket::units(const std::string& text) {
  Units whole = 0;
  Units fraction = 0;
  int decimals = 0;
  bool point = false;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    digits = true;
    if (!point) {
      if (whole > 90'000'000'000) return std::nullopt;
      whole = whole * 10 + (c - '0');
    } else if (decimals < 8) {
      fraction = fraction * 10 + (c - '0');
      ++decimals;
    } else if (c != '0') {
      // Extra digits past the eighth are allowed only as zeros, so "1.000000000" is still
      // accepted.
      return std::nullopt;  // finer than the exchange's unit
    }
  }
  if (!digits) return std::nullopt;
  // Scales the fraction to eight places: "2.5" has one decimal, fraction 5 becomes 50'000'000,
  // total 250'000'000.
  for (; decimals < 8; ++decimals) fraction *= 10;
  return whole * kOne + fraction;
}

// Every numeric setup field is parsed here, so a malformed one throws at construction. max_base
// and max_quote are parsed only to check them, because maxBorrowable echoes those strings as
// given. An empty leverage leaves _leverage at its member default.
StrictMarket::StrictMarket(FakeExchange& fake, StrictMarketSetup setup) : _fake(fake), _setup(std::move(setup)) {
  _price = required_units(_setup.price);
  _step = required_units(_setup.step);
  _min_qty = required_units(_setup.min_qty);
  _min_notional = required_units(_setup.min_notional);
  _tick = required_units(_setup.tick);
  _rate = required_units(_setup.commission);
  _base = StrictAsset{required_units(_setup.base_free), 0, required_units(_setup.base_borrowed)};
  _quote = StrictAsset{required_units(_setup.quote_free), 0, required_units(_setup.quote_borrowed)};
  if (!_setup.leverage.empty()) _leverage = required_units(_setup.leverage);
  (void)required_units(_setup.max_base);
  (void)required_units(_setup.max_quote);
  // One handler serves every route and carry_out routes again by method and path; it captures
  // this, so the market must outlive any request the fake serves.
  const Handler handler = [this](const SeenRequest& r) { return answer(r); };
  for (const char* path : {"/api/v3/ticker/price", "/api/v3/exchangeInfo", "/sapi/v1/margin/isolated/account",
                           "/sapi/v1/margin/account", "/sapi/v1/margin/maxBorrowable", "/sapi/v1/margin/openOrders"}) {
    _fake.on("GET", path, handler);
  }
  for (const char* path : {"/sapi/v1/margin/order", "/sapi/v1/margin/order/oco", "/sapi/v1/margin/borrow-repay"}) {
    _fake.on("POST", path, handler);
  }
  for (const char* path : {"/sapi/v1/margin/openOrders", "/sapi/v1/margin/order"}) _fake.on("DELETE", path, handler);
}

// Each accessor returns a copy taken under the lock, so a test gets a consistent snapshot even
// while requests are served.
StrictAsset StrictMarket::base() const {
  std::lock_guard lock(_mutex);
  return _base;
}

StrictAsset StrictMarket::quote() const {
  std::lock_guard lock(_mutex);
  return _quote;
}

std::vector<StrictOrder> StrictMarket::open_orders() const {
  std::lock_guard lock(_mutex);
  return _orders;
}

// An empty liquidity means no limit; otherwise each reached order fills at most that much on this
// move, e.g. liquidity "0.5" lets a 2.0 order fill 0.5 and stay PARTIALLY_FILLED.
void StrictMarket::set_price(const std::string& price, const std::string& liquidity) {
  const Units value = required_units(price);
  const Units most = liquidity.empty() ? std::numeric_limits<Units>::max() : required_units(liquidity);
  std::lock_guard lock(_mutex);
  move_price(value, most);
}

// Ids are collected first because take_over_list and fill rebuild or erase from _orders,
// invalidating iterators; each id is looked up again on every pass.
void StrictMarket::move_price(Units price, Units most) {
  _price = price;
  std::vector<std::int64_t> ids;
  for (const auto& order : _orders) ids.push_back(order.order_id);
  for (const std::int64_t id : ids) {
    const auto it =
        std::find_if(_orders.begin(), _orders.end(), [&](const StrictOrder& o) { return o.order_id == id; });
    if (it == _orders.end()) continue;  // gone with its OCO's other leg
    // Captured before reached(), which latches triggered as a side effect; the comparison tells
    // whether this very move caused the trigger.
    const bool was_triggered = it->triggered;
    const bool fills = reached(*it);
    // A stop leg that triggers cancels its OCO's other leg, filled or not.
    if (it->triggered && !was_triggered && it->order_list_id >= 0) take_over_list(id);
    if (!fills) continue;
    // Found again because take_over_list may have rebuilt the vector since the previous lookup.
    const auto at = std::find_if(_orders.begin(), _orders.end(), [&](const StrictOrder& o) { return o.order_id == id; });
    const Units qty = std::min(at->qty - at->executed, most);
    if (qty > 0) fill(id, qty);
  }
}

// An empty filled makes the next MARKET order expire with nothing executed; a positive one fills
// up to that much first. Only one order is affected, because place_order clears the flag.
void StrictMarket::expire_next_market_order(const std::string& filled) {
  const Units value = filled.empty() ? 0 : required_units(filled);
  std::lock_guard lock(_mutex);
  _expire_next_market = true;
  _expire_filled = value;
}

// Any name other than the setup's base lands on the quote asset.
void StrictMarket::accrue_interest(const std::string& name, const std::string& amount) {
  const Units value = required_units(amount);
  std::lock_guard lock(_mutex);
  asset(name).interest += value;
}

// Keyed "METHOD path". The request is still carried out and its state changes kept; only the reply
// sent back is replaced, once per queued entry.
void StrictMarket::answer_next_with(const std::string& method, const std::string& path, CannedReply reply) {
  std::lock_guard lock(_mutex);
  _answers_after[method + " " + path].push_back(std::move(reply));
}

// Applied after the next matching request is carried out, with unlimited liquidity, so orders that
// the new price reaches fill completely.
void StrictMarket::move_price_after(const std::string& method, const std::string& path, const std::string& price) {
  const Units value = required_units(price);
  std::lock_guard lock(_mutex);
  _prices_after[method + " " + path].push_back(value);
}

// Unlike answer_next_with, the matching request is not carried out at all. An empty type matches
// any request; otherwise its "type" parameter must be equal.
void StrictMarket::refuse_next(const std::string& method, const std::string& path, const std::string& type,
                               CannedReply reply) {
  std::lock_guard lock(_mutex);
  _refuse_next.push_back(OneRefusal{method + " " + path, type, std::move(reply), std::nullopt});
}

// The reply is produced by begin_limit only when the entry is consumed. Only the clock's address
// is stored, so the clock must outlive the queued entry.
void StrictMarket::limit_from_next(const std::string& method, const std::string& path, const std::string& type,
                                   int status, int seconds, const Clock& clock) {
  std::lock_guard lock(_mutex);
  _refuse_next.push_back(OneRefusal{method + " " + path, type, {}, OneRefusal::Limit{status, seconds, &clock}});
}

// The action runs inside answer while _mutex is held, after any queued price move and before any
// queued replacement reply.
void StrictMarket::after_next(const std::string& method, const std::string& path, std::function<void()> action) {
  std::lock_guard lock(_mutex);
  _actions_after[method + " " + path].push_back(std::move(action));
}

// Each entry is describe(request), then " -> " and the reply body, for both queued and real
// refusals.
std::vector<std::string> StrictMarket::refused() const {
  std::lock_guard lock(_mutex);
  return _refused;
}

// The trigger is latched on the order, so a stop that triggered stays triggered even if the price
// moves back.
bool StrictMarket::reached(StrictOrder& order) const {
  const bool sell = order.side == "SELL";
  if (!order.triggered) order.triggered = triggers(order.type, order.side, order.stop_price, _price);
  if ((is_stop(order.type) || is_take_profit(order.type)) && !order.triggered) return false;
  // Triggered, a stop-limit order rests as a limit order: it fills only where its
  // limit is reached, whatever the price does after the trigger.
  if (order.price == 0) return true;  // a stop without a limit fills at the market
  // A plain limit rests until the price reaches it: a BUY at 100 fills once last is 100 or lower,
  // a SELL at 100 once it is 100 or higher.
  return sell ? _price >= order.price : _price <= order.price;
}

// Removes the other legs of this order's OCO list and hands their locks to it, keeping the higher
// lock_price, so the list's funds stay locked with the surviving leg. The order must exist, since
// find() is dereferenced unchecked.
void StrictMarket::take_over_list(std::int64_t order_id) {
  const auto find = [&] {
    return std::find_if(_orders.begin(), _orders.end(), [&](const StrictOrder& o) { return o.order_id == order_id; });
  };
  const std::int64_t list_id = find()->order_list_id;
  if (list_id < 0) return;
  Units taken = 0;
  Units lock_price = 0;
  std::vector<StrictOrder> kept;
  for (const auto& order : _orders) {
    if (order.order_list_id == list_id && order.order_id != order_id) {
      taken += order.locked;
      lock_price = std::max(lock_price, order.lock_price);
      continue;
    }
    kept.push_back(order);
  }
  _orders = std::move(kept);
  StrictOrder& order = *find();
  order.locked += taken;
  order.lock_price = std::max(order.lock_price, lock_price);
}

void StrictMarket::fill(std::int64_t order_id, Units qty) {
  // The OCO's other leg is cancelled; the lock it carried passes to this one.
  take_over_list(order_id);
  const auto it =
      std::find_if(_orders.begin(), _orders.end(), [&](const StrictOrder& o) { return o.order_id == order_id; });
  StrictOrder& order = *it;

  const bool sell = order.side == "SELL";
  order.executed += qty;
  const Units remaining = order.qty - order.executed;
  // What the order still locks; the rest of its lock goes back to pay for this fill.
  const Units keep = sell ? remaining : times(remaining, order.lock_price);
  StrictAsset& paying = sell ? _base : _quote;
  paying.locked -= order.locked - keep;
  paying.free += order.locked - keep;
  order.locked = keep;
  (void)settle(order.side, qty, order.price > 0 ? order.price : _price, order.side_effect);
  // it stays valid because the vector was last rebuilt by take_over_list, before it was found.
  if (remaining == 0) _orders.erase(it);
}

// Gives the order's whole remaining lock back to free, on the base side for a SELL and on the
// quote side for a BUY.
void StrictMarket::release(const StrictOrder& order) {
  StrictAsset& a = order.side == "SELL" ? _base : _quote;
  a.locked -= order.locked;
  a.free += order.locked;
}

// Any name other than the base maps to quote; borrow_repay checks the name before calling this.
StrictAsset& StrictMarket::asset(const std::string& name) { return name == _setup.base ? _base : _quote; }

// Values equity and debt in quote at the last price, then allows equity × (leverage − 1) − debt,
// floored at zero. With leverage 3, equity 1000 and debt 500 that is 1500 quote, or 30 base at
// price 50.
Units StrictMarket::borrow_limit(const std::string& name) const {
  const auto net = [](const StrictAsset& a) { return a.free + a.locked - a.borrowed - a.interest; };
  const Units equity = net(_quote) + times(net(_base), _price);
  const Units debt = _quote.borrowed + _quote.interest + times(_base.borrowed + _base.interest, _price);
  const Units in_quote = std::max<Units>(0, times(equity, _leverage - kOne) - debt);
  if (name != _setup.base) return in_quote;
  return static_cast<Units>(static_cast<__int128>(in_quote) * kOne / _price);
}

// Loans are limited only when leverage is above zero; otherwise any amount passes.
std::optional<CannedReply> StrictMarket::check_loan(const std::string& name, Units amount) const {
  if (_leverage > 0 && amount > borrow_limit(name)) {
    return refusal(-11008, "Exceeding the account's maximum borrowable limit.");
  }
  return std::nullopt;
}

// A queued one-off refusal wins outright and skips any queued price move, action and replacement
// reply; only the first matching entry is consumed.
CannedReply StrictMarket::answer(const SeenRequest& request) {
  std::lock_guard lock(_mutex);
  const std::string key = request.method + " " + request.path;
  const auto once = std::find_if(_refuse_next.begin(), _refuse_next.end(), [&](const OneRefusal& r) {
    return r.key == key && (r.type.empty() || r.type == request.param("type"));
  });
  if (once != _refuse_next.end()) {
    const CannedReply reply =
        once->limit ? _fake.begin_limit(once->limit->status, once->limit->seconds, *once->limit->clock) : once->reply;
    _refuse_next.erase(once);
    _refused.push_back(describe(request) + " -> " + reply.body);
    return reply;
  }
  CannedReply reply = carry_out(request);
  // Recorded from the real reply, before any replacement reply is applied below.
  if (reply.status >= 400) _refused.push_back(describe(request) + " -> " + reply.body);
  if (auto moves = _prices_after.find(key); moves != _prices_after.end() && !moves->second.empty()) {
    const Units price = moves->second.front();
    moves->second.pop_front();
    move_price(price, std::numeric_limits<Units>::max());
  }
  if (auto actions = _actions_after.find(key); actions != _actions_after.end() && !actions->second.empty()) {
    const std::function<void()> action = std::move(actions->second.front());
    actions->second.pop_front();
    action();
  }
  // A replacement changes only what the client sees; balances and orders keep the effect of the
  // real request.
  if (auto after = _answers_after.find(key); after != _answers_after.end() && !after->second.empty()) {
    reply = after->second.front();
    after->second.pop_front();
  }
  return reply;
}

// Price and exchange info need no signature; every later route needs a valid one. Account and
// borrow/repay routes skip the symbol check; the order routes require it. Anything else gets 404.
CannedReply StrictMarket::carry_out(const SeenRequest& request) {
  const std::string key = request.method + " " + request.path;
  if (key == "GET /api/v3/ticker/price") {
    if (request.param("symbol") != _setup.symbol) return refusal(-1121, "Invalid symbol.");
    return CannedReply{200, Json{{"symbol", _setup.symbol}, {"price", text(_price)}}.dump()};
  }
  if (key == "GET /api/v3/exchangeInfo") {
    if (request.param("symbol") != _setup.symbol) return refusal(-1121, "Invalid symbol.");
    // Tick, step, minimum quantity and minimum notional mirror the setup; the maxima are fixed.
    const Json filters = Json::array({
        Json{{"filterType", "PRICE_FILTER"}, {"minPrice", text(_tick)}, {"maxPrice", "1000000.00000000"},
             {"tickSize", text(_tick)}},
        Json{{"filterType", "LOT_SIZE"}, {"minQty", text(_min_qty)}, {"maxQty", "9000.00000000"},
             {"stepSize", text(_step)}},
        Json{{"filterType", "NOTIONAL"}, {"minNotional", text(_min_notional)}, {"applyMinToMarket", true},
             {"maxNotional", "9000000.00000000"}, {"applyMaxToMarket", false}, {"avgPriceMins", 5}},
    });
    const Json symbol = {{"symbol", _setup.symbol}, {"status", "TRADING"}, {"baseAsset", _setup.base},
                         {"quoteAsset", _setup.quote}, {"filters", filters}};
    return CannedReply{200, Json{{"symbols", Json::array({symbol})}}.dump()};
  }

  if (!_fake.signature_valid(request)) return refusal(-1022, "Signature for this request is not valid.");
  if (key == "GET /sapi/v1/margin/isolated/account") return CannedReply{200, account_reply(true)};
  if (key == "GET /sapi/v1/margin/account") return CannedReply{200, account_reply(false)};
  // With leverage set, the amount is computed from current balances; otherwise the configured
  // string is echoed, max_quote for any name other than the base.
  if (key == "GET /sapi/v1/margin/maxBorrowable") {
    const std::string& name = request.param("asset");
    std::string amount = name == _setup.base ? _setup.max_base : _setup.max_quote;
    if (_leverage > 0) amount = text(borrow_limit(name));
    return CannedReply{200, Json{{"amount", amount}, {"borrowLimit", amount}}.dump()};
  }
  if (key == "POST /sapi/v1/margin/borrow-repay") return borrow_repay(request);

  if (request.param("symbol") != _setup.symbol) return refusal(-1121, "Invalid symbol.");
  if (key == "GET /sapi/v1/margin/openOrders") {
    Json list = Json::array();
    // All resting orders are listed as NEW, which order_json turns into PARTIALLY_FILLED once
    // something has executed.
    for (const auto& order : _orders) list.push_back(Json::parse(order_json(order, "NEW")));
    return CannedReply{200, list.dump()};
  }
  if (key == "POST /sapi/v1/margin/order") return place_order(request);
  if (key == "POST /sapi/v1/margin/order/oco") return place_oco(request);
  if (key == "DELETE /sapi/v1/margin/openOrders") return cancel(request, true);
  if (key == "DELETE /sapi/v1/margin/order") return cancel(request, false);
  return CannedReply{404, R"({"code":-1,"msg":"not traded by the strict market"})"};
}

// netAsset is free + locked − borrowed − interest: free 10, locked 2, borrowed 5 and interest 1
// give 6. Both reply shapes come from the same two balances.
std::string StrictMarket::account_reply(bool isolated) const {
  const auto row = [](const std::string& name, const StrictAsset& a) {
    return Json{{"asset", name},
                {"free", text(a.free)},
                {"locked", text(a.locked)},
                {"borrowed", text(a.borrowed)},
                {"interest", text(a.interest)},
                {"netAsset", text(a.free + a.locked - a.borrowed - a.interest)}};
  };
  if (!isolated) {
    return Json{{"userAssets", Json::array({row(_setup.base, _base), row(_setup.quote, _quote)})}}.dump();
  }
  const Json pair = {{"symbol", _setup.symbol},
                     {"baseAsset", row(_setup.base, _base)},
                     {"quoteAsset", row(_setup.quote, _quote)},
                     {"isolatedCreated", true},
                     {"enabled", true}};
  return Json{{"assets", Json::array({pair})}}.dump();
}

// A NEW order with some execution is reported as PARTIALLY_FILLED; other statuses such as CANCELED
// pass through unchanged.
std::string StrictMarket::order_json(const StrictOrder& order, const char* status) const {
  return Json{{"symbol", _setup.symbol},
              {"orderId", order.order_id},
              {"orderListId", order.order_list_id},
              {"clientOrderId", "fake-" + std::to_string(order.order_id)},
              {"price", text(order.price)},
              {"origQty", text(order.qty)},
              {"executedQty", text(order.executed)},
              {"cummulativeQuoteQty", text(times(order.executed, order.price))},
              {"status", std::string(status) == "NEW" && order.executed > 0 ? "PARTIALLY_FILLED" : status},
              {"timeInForce", "GTC"},
              {"type", order.type},
              {"side", order.side},
              {"stopPrice", text(order.stop_price)},
              {"isIsolated", true}}
      .dump();
}

// Unparsable, zero or negative, below the minimum or off the step grid all give the same LOT_SIZE
// refusal, e.g. "0.0105" on a 0.001 step.
std::optional<CannedReply> StrictMarket::check_quantity(const std::optional<Units>& qty) const {
  if (!qty || *qty <= 0 || *qty < _min_qty || !on_grid(*qty, _step)) return lot_size_refusal();
  return std::nullopt;
}

// The notional is truncated to the finest unit: 0.01 × 100 = 1.0 is refused when the minimum is 5.
std::optional<CannedReply> StrictMarket::check_notional(Units qty, Units price) const {
  if (times(qty, price) < _min_notional) return refusal(-1013, "Filter failure: NOTIONAL");
  return std::nullopt;
}

// Rejects a missing, zero or negative price, or one off the tick grid.
std::optional<CannedReply> StrictMarket::check_price(const std::optional<Units>& price) const {
  if (!price || *price <= 0 || !on_grid(*price, _tick)) return refusal(-1013, "Filter failure: PRICE_FILTER");
  return std::nullopt;
}

// Checks run in order: side, quantity present, lot size; then MARKET orders fill at once and every
// other type becomes a resting order.
CannedReply StrictMarket::place_order(const SeenRequest& request) {
  const std::string side = request.param("side");
  const std::string type = request.param("type");
  if (side != "BUY" && side != "SELL") return missing("side");
  if (!request.has_param("quantity")) return missing("quantity");
  const std::optional<Units> qty = units(request.param("quantity"));
  if (auto refused = check_quantity(qty)) return *refused;
  if (type == "MARKET") {
    if (auto refused = check_notional(*qty, _price)) return *refused;
    // Part fills at the last price and the reply is then rewritten to the full requested quantity
    // with status EXPIRED.
    if (_expire_next_market && _expire_filled > 0) {
      // Part of it fills; the exchange ends the rest.
      _expire_next_market = false;
      CannedReply reply = market_fill(request, side, std::min(_expire_filled, *qty));
      if (reply.status != 200) return reply;
      Json body = Json::parse(reply.body);
      body["origQty"] = text(*qty);
      body["status"] = "EXPIRED";
      return CannedReply{200, body.dump()};
    }
    // Nothing executes and no balance changes; only an order id is consumed.
    if (_expire_next_market) {
      _expire_next_market = false;
      const std::int64_t id = _next_id++;
      const Json reply = {{"symbol", _setup.symbol}, {"orderId", id}, {"clientOrderId", "fake-" + std::to_string(id)},
                          {"price", text(0)}, {"origQty", text(*qty)}, {"executedQty", text(0)},
                          {"cummulativeQuoteQty", text(0)}, {"status", "EXPIRED"}, {"timeInForce", "GTC"},
                          {"type", "MARKET"}, {"side", side}, {"fills", Json::array()},
                          {"isIsolated", request.param("isIsolated") == "TRUE"}};
      return CannedReply{200, reply.dump()};
    }
    return market_fill(request, side, *qty);
  }

  StrictOrder order;
  order.side = side;
  order.type = type;
  order.qty = *qty;
  order.side_effect = request.param("sideEffectType");
  if (request.has_param("price")) {
    const auto price = units(request.param("price"));
    if (auto refused = check_price(price)) return *refused;
    order.price = *price;
  }
  if (request.has_param("stopPrice")) {
    const auto stop = units(request.param("stopPrice"));
    if (auto refused = check_price(stop)) return *refused;
    order.stop_price = *stop;
  }
  // The notional uses the limit price, or the stop price when the order has no limit.
  if (auto refused = check_notional(order.qty, order.price > 0 ? order.price : order.stop_price)) return *refused;
  // Refuses a stop or take-profit that the current price already triggers, e.g. a SELL STOP_LOSS
  // at 95 while last is 90.
  if (triggers(type, side, order.stop_price, _price)) return refusal(-2010, "Order would trigger immediately.");
  // A SELL locks base equal to the quantity; a BUY locks quantity × (limit or stop) in quote and
  // remembers that price, so fill can work out what the unfilled rest still needs.
  if (side == "SELL") {
    order.locked = *qty;
  } else {
    order.lock_price = order.price > 0 ? order.price : order.stop_price;
    order.locked = times(*qty, order.lock_price);
  }
  StrictAsset& paying = side == "SELL" ? _base : _quote;
  // Resting orders never borrow: the full lock must already be free.
  if (paying.free < order.locked) return insufficient_balance();
  paying.free -= order.locked;
  paying.locked += order.locked;
  order.order_id = _next_id++;
  _orders.push_back(order);
  return CannedReply{200, order_json(order, "NEW")};
}

// Fills at the last price. A shortfall is borrowed only with a borrowing side effect and within
// check_loan: buying 2 at 100 with 150 free quote under MARGIN_BUY borrows 50, then settle takes
// all 200.
CannedReply StrictMarket::market_fill(const SeenRequest& request, const std::string& side, Units qty) {
  const std::string side_effect = request.param("sideEffectType");
  StrictAsset& paid = side == "BUY" ? _quote : _base;
  const Units quote_amount = times(qty, _price);
  const Units cost = side == "BUY" ? quote_amount : qty;
  if (paid.free < cost) {
    if (!borrows(side_effect)) return insufficient_balance();
    const Units loan = cost - paid.free;
    if (auto refused = check_loan(side == "BUY" ? _setup.quote : _setup.base, loan)) return *refused;
    paid.borrowed += loan;
    paid.free += loan;
  }
  // The fee is charged in the asset received, which is why commissionAsset is base for a BUY.
  const Units fee = settle(side, qty, _price, side_effect);

  const std::int64_t id = _next_id++;
  const Json fill = {{"price", text(_price)},
                     {"qty", text(qty)},
                     {"commission", text(fee)},
                     {"commissionAsset", side == "BUY" ? _setup.base : _setup.quote},
                     {"tradeId", id}};
  const Json reply = {{"symbol", _setup.symbol},
                      {"orderId", id},
                      {"clientOrderId", "fake-" + std::to_string(id)},
                      {"price", text(0)},
                      {"origQty", text(qty)},
                      {"executedQty", text(qty)},
                      {"cummulativeQuoteQty", text(quote_amount)},
                      {"status", "FILLED"},
                      {"timeInForce", "GTC"},
                      {"type", "MARKET"},
                      {"side", side},
                      {"fills", Json::array({fill})},
                      {"isIsolated", request.param("isIsolated") == "TRUE"}};
  return CannedReply{200, reply.dump()};
}

// Takes what is given from free, then credits what is received less a fee at _rate. Selling 1 base
// at 100 at rate 0.001 gives 100 gross, fee 0.1, net 99.9; under AUTO_REPAY with 30 quote owed, 30
// repays the loan and 69.9 is credited.
Units StrictMarket::settle(const std::string& side, Units qty, Units at, const std::string& side_effect) {
  const bool buy = side == "BUY";
  StrictAsset& paid = buy ? _quote : _base;
  StrictAsset& got = buy ? _base : _quote;
  const Units quote_amount = times(qty, at);
  paid.free -= buy ? quote_amount : qty;
  const Units gross = buy ? qty : quote_amount;
  const Units fee = times(gross, _rate);
  Units net = gross - fee;
  if (repays(side_effect)) net -= repay_loan(got, net);
  got.free += net;
  return fee;
}

// All four parameters are required; the notional is checked for both the limit price and the
// stop-limit price.
CannedReply StrictMarket::place_oco(const SeenRequest& request) {
  const std::string side = request.param("side");
  if (side != "BUY" && side != "SELL") return missing("side");
  for (const char* key : {"quantity", "price", "stopPrice", "stopLimitPrice"}) {
    if (!request.has_param(key)) return missing(key);
  }
  const auto qty = units(request.param("quantity"));
  if (auto refused = check_quantity(qty)) return *refused;
  const auto price = units(request.param("price"));
  const auto stop = units(request.param("stopPrice"));
  const auto stop_limit = units(request.param("stopLimitPrice"));
  for (const auto& p : {price, stop, stop_limit}) {
    if (auto refused = check_price(p)) return *refused;
  }
  for (const Units leg_price : {*price, *stop_limit}) {
    if (auto refused = check_notional(*qty, leg_price)) return *refused;
  }
  // A sell's limit above the last price and its stop below it; a buy's the other way.
  const bool prices_right = side == "SELL" ? *price > _price && _price > *stop : *price < _price && _price < *stop;
  if (!prices_right) return refusal(-2010, "The relationship of the prices for the orders is not correct.");
  // Locked once for both legs, by the stop leg: a sell's base, a buy's quote at the
  // higher of the two prices.
  const Units lock_price = side == "SELL" ? 0 : std::max(*price, *stop_limit);
  const Units locked = side == "SELL" ? *qty : times(*qty, lock_price);
  StrictAsset& paying = side == "SELL" ? _base : _quote;
  if (paying.free < locked) return insufficient_balance();
  paying.free -= locked;
  paying.locked += locked;
  const std::string side_effect = request.param("sideEffectType");
  // The list id and both leg ids come from one counter, so they run list n, stop leg n+1, limit
  // leg n+2.
  const std::int64_t list_id = _next_id++;
  // Only the stop leg carries the lock and the limit leg carries none; whichever leg triggers or
  // fills first absorbs its sibling's lock through take_over_list.
  StrictOrder stop_leg{_next_id++, list_id, side, "STOP_LOSS_LIMIT", *qty, *stop_limit, *stop, 0, locked,
                       lock_price, side_effect};
  StrictOrder limit_leg{_next_id++, list_id, side, "LIMIT_MAKER", *qty, *price, 0, 0, 0, 0, side_effect};
  _orders.push_back(stop_leg);
  _orders.push_back(limit_leg);
  Json orders = Json::array();
  for (const auto& leg : {stop_leg, limit_leg}) {
    orders.push_back(Json{{"symbol", _setup.symbol}, {"orderId", leg.order_id},
                          {"clientOrderId", "fake-" + std::to_string(leg.order_id)}});
  }
  const Json reply = {{"orderListId", list_id},   {"contingencyType", "OCO"}, {"listStatusType", "EXEC_STARTED"},
                      {"listOrderStatus", "EXECUTING"}, {"symbol", _setup.symbol}, {"orders", orders}};
  return CannedReply{200, reply.dump()};
}

// The -2 sentinels match no order. Cancelling one leg of an OCO also cancels its siblings through
// the shared list id.
CannedReply StrictMarket::cancel(const SeenRequest& request, bool all) {
  std::int64_t list_id = -2;
  std::int64_t order_id = -2;
  if (!all) {
    try {
      // A missing or non-numeric orderId makes stoll throw, which is answered as a missing
      // parameter.
      order_id = std::stoll(request.param("orderId"));
    } catch (const std::exception&) {
      return missing("orderId");
    }
    const auto it = std::find_if(_orders.begin(), _orders.end(),
                                 [&](const StrictOrder& o) { return o.order_id == order_id; });
    if (it == _orders.end()) return refusal(-2011, "Unknown order sent.");
    list_id = it->order_list_id;
  }
  Json cancelled = Json::array();
  std::vector<StrictOrder> kept;
  for (const auto& order : _orders) {
    const bool goes = all || order.order_id == order_id || (list_id >= 0 && order.order_list_id == list_id);
    if (!goes) {
      kept.push_back(order);
      continue;
    }
    release(order);
    cancelled.push_back(Json::parse(order_json(order, "CANCELED")));
  }
  _orders = std::move(kept);
  // For a single cancel the reply is the first cancelled order in list order, which for an OCO is
  // its stop leg whichever leg's id was sent; cancel-all returns an array, empty when nothing
  // rests.
  if (!all) return CannedReply{200, cancelled.at(0).dump()};
  return CannedReply{200, cancelled.dump()};
}

// REPAY needs free ≥ amount but takes only what repay_loan pays: with interest 1 and borrowed 5,
// repaying 10 from 20 free pays 6 and leaves 14 free.
CannedReply StrictMarket::borrow_repay(const SeenRequest& request) {
  const std::string name = request.param("asset");
  if (name != _setup.base && name != _setup.quote) return refusal(-3027, "Not a valid margin asset.");
  const auto amount = units(request.param("amount"));
  if (!amount || *amount <= 0) return missing("amount");
  StrictAsset& a = asset(name);
  const std::string type = request.param("type");
  if (type == "BORROW") {
    if (auto refused = check_loan(name, *amount)) return *refused;
    a.borrowed += *amount;
    a.free += *amount;
  } else if (type == "REPAY") {
    if (a.free < *amount) return refusal(-3041, "Balance is not enough");
    a.free -= repay_loan(a, *amount);
  } else {
    return missing("type");
  }
  return CannedReply{200, Json{{"tranId", _next_id++}}.dump()};
}

}  // namespace korvex::testing
