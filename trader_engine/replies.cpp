/*
 * Turns decoded exchange replies into plain values without keeping any state. Margin account
 * replies become a DebtPosition: the isolated reader takes one pair's row, the cross reader
 * gathers the base and quote rows, and both set the side through `with_side`. Open-orders lists go
 * through `protective_kind`, which sorts each order into stop-loss or take-profit on the closing
 * side. The presence, largest-remainder and filling-take-profit queries are all built on that
 * sorting.
 */
#include "trader_engine/replies.hpp"

#include "platform/error.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "trader_engine/values.hpp"

#include <initializer_list>
#include <string_view>

namespace korvex {

using namespace engine_values;

namespace {

/// The list of rows under the first non-empty of `keys`; throws when it is not a list.
Json rows_of(const Json& reply, std::initializer_list<const char*> keys, const char* what) {
  // Keys are tried in order, and a missing or falsy value is skipped. So `data` is used when
  // `assets` is absent or empty. The first truthy value must be an array or the reader throws; if
  // no key has one, the result is an empty list.
  for (const char* key : keys) {
    const Json* rows = member_of(reply, key, what);
    if (rows == nullptr || !py_truthy(*rows)) continue;
    if (!rows->is_array()) throw Error(std::string(what) + " " + key + " is not a list");
    return *rows;
  }
  return Json::array();
}

/// Long on a quote debt, else short on a base debt, else flat.
DebtPosition with_side(DebtPosition p) {
  // A quote debt wins over a base debt. For example, borrowed_quote 5 with borrowed_base 0.1 reads
  // "long", not "short".
  p.pos = p.borrowed_quote > 0.0 ? "long" : p.borrowed_base > 0.0 ? "short" : "flat";
  return p;
}

// `rfind` from position 0 only matches at the very start, so this is a prefix test.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

DebtPosition isolated_debt_position(const Json& reply, const std::string& symbol) {
  DebtPosition p;
  const Json rows = rows_of(reply, {"assets", "data"}, "isolated margin account");
  const Json* row = nullptr;
  for (const Json& candidate : rows) {
    const Json* row_symbol = member_of(candidate, "symbol", "isolated margin row");
    // Only the row's symbol is upper-cased, so the caller's `symbol` must already be upper-case. A
    // row without a symbol compares as empty and never matches a real pair.
    if (ascii_upper(row_symbol == nullptr ? "" : py_str(*row_symbol)) == symbol) {
      row = &candidate;
      break;
    }
  }
  // If no row names the pair, the first row stands in for it.
  if (row == nullptr && !rows.empty()) row = &rows[0];
  // A falsy row leaves every amount at 0, so the position reads flat.
  if (row != nullptr && py_truthy(*row)) {
    const Json* b = member_of(*row, "baseAsset", "isolated margin row");
    const Json* q = member_of(*row, "quoteAsset", "isolated margin row");
    // An absent or falsy asset map is swapped for an empty object, so the reads below always go to
    // a map.
    const Json empty = Json::object();
    const Json& b_map = b != nullptr && py_truthy(*b) ? *b : empty;
    const Json& q_map = q != nullptr && py_truthy(*q) ? *q : empty;
    // Interest is counted as debt, so `owed_base` later covers it too.
    p.borrowed_base = amount_of(b_map, "borrowed", "baseAsset") + amount_of(b_map, "interest", "baseAsset");
    p.borrowed_quote = amount_of(q_map, "borrowed", "quoteAsset") + amount_of(q_map, "interest", "quoteAsset");
    p.unlocked_base = amount_of(b_map, "free", "baseAsset");
    p.free_base = p.unlocked_base + amount_of(b_map, "locked", "baseAsset");
    p.free_quote = amount_of(q_map, "free", "quoteAsset") + amount_of(q_map, "locked", "quoteAsset");
  }
  return with_side(p);
}

DebtPosition cross_debt_position(const Json& reply, const std::string& base, const std::string& quote) {
  DebtPosition p;
  // Rows for other assets add nothing. A later row for the same asset overwrites an earlier one,
  // and when base equals quote both branches read the same row.
  for (const Json& row : rows_of(reply, {"userAssets"}, "cross margin account")) {
    const Json* asset = member_of(row, "asset", "cross margin row");
    const std::string name = ascii_upper(asset == nullptr ? "" : py_str(*asset));
    if (name == base) {
      p.borrowed_base = amount_of(row, "borrowed", "asset") + amount_of(row, "interest", "asset");
      p.unlocked_base = amount_of(row, "free", "asset");
      p.free_base = p.unlocked_base + amount_of(row, "locked", "asset");
    }
    if (name == quote) {
      p.borrowed_quote = amount_of(row, "borrowed", "asset") + amount_of(row, "interest", "asset");
      p.free_quote = amount_of(row, "free", "asset") + amount_of(row, "locked", "asset");
    }
  }
  return with_side(p);
}

namespace {

/// Which protective kinds one open order is: none unless it is a map on `close_side`.
ProtectiveOrders protective_kind(const Json& order, const std::string& close_side) {
  ProtectiveOrders kind;
  if (!order.is_object()) return kind;
  // `close_side` is compared as given against an upper-cased side, so callers must pass "SELL" or
  // "BUY".
  if (ascii_upper(text_member(order, "side", "open order")) != close_side) return kind;
  const std::string type = ascii_upper(text_member(order, "type", "open order"));
  kind.have_sl = starts_with(type, "STOP_LOSS");
  // A plain LIMIT or LIMIT_MAKER on the closing side counts as a take-profit. A STOP_LOSS type
  // never also sets have_tp.
  kind.have_tp = type == "LIMIT" || type == "LIMIT_MAKER" || starts_with(type, "TAKE_PROFIT");
  return kind;
}

}  // namespace

ProtectiveOrders protective_orders_of(const Json& orders, const std::string& close_side) {
  ProtectiveOrders found;
  if (!orders.is_array()) return found;
  for (const Json& order : orders) {
    const ProtectiveOrders kind = protective_kind(order, close_side);
    found.have_sl = found.have_sl || kind.have_sl;
    found.have_tp = found.have_tp || kind.have_tp;
  }
  return found;
}

double largest_protective_remainder(const Json& orders, const std::string& close_side) {
  double largest = 0.0;
  if (!orders.is_array()) return largest;
  for (const Json& order : orders) {
    const ProtectiveOrders kind = protective_kind(order, close_side);
    if (!kind.have_sl && !kind.have_tp) continue;
    try {
      // If either amount cannot be read, only this order is dropped; the largest found so far
      // stands.
      const double left = amount_of(order, "origQty", "open order") - amount_of(order, "executedQty", "open order");
      if (left > largest) largest = left;
    } catch (...) {
      // An amount that cannot be read: this order counts as none.
    }
  }
  return largest;
}

bool take_profit_filling_at(const Json& orders, const std::string& close_side, double price) {
  if (!(price > 0.0) || !orders.is_array()) return false;
  for (const Json& order : orders) {
    if (!protective_kind(order, close_side).have_tp) continue;
    try {
      // A take-profit with nothing executed yet is not counted as filling.
      if (!(amount_of(order, "executedQty", "open order") > 0.0)) continue;
      double limit = amount_of(order, "price", "open order");
      // A `price` of 0 falls back to `stopPrice`, and an order with neither is skipped.
      if (!(limit > 0.0)) limit = amount_of(order, "stopPrice", "open order");
      if (!(limit > 0.0)) continue;
      // With a limit of 100, a SELL counts at price 101 and a BUY at price 99.
      if (close_side == "SELL" ? price >= limit : price <= limit) return true;
    } catch (...) {
      // An amount that cannot be read: this order counts as none.
    }
  }
  return false;
}

bool has_order_on_side(const Json& orders, const std::string& side) {
  if (!orders.is_array()) return false;
  for (const Json& order : orders) {
    // Any order on that side counts here, protective or not.
    if (order.is_object() && ascii_upper(text_member(order, "side", "open order")) == side) return true;
  }
  return false;
}

}  // namespace korvex
