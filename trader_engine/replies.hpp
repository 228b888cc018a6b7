#pragma once
// What the engine reads of the exchange's replies: the position of a pair from a
// margin account and the protective orders among the open ones (an opening order's
// reply: `read_opening_reply`). Pure functions of the decoded reply; no state, no
// logging.

#include "platform/json.hpp"

#include <string>

namespace korvex {

/// The position of one pair by its margin debt, with debts and balances.
struct DebtPosition {
  std::string pos;  ///< "long", "short" or "flat"
  double borrowed_base = 0.0;
  double borrowed_quote = 0.0;
  double free_base = 0.0;   ///< free plus locked
  double free_quote = 0.0;  ///< free plus locked
  double unlocked_base = 0.0;  ///< free alone: what no open order holds

  friend bool operator==(const DebtPosition&, const DebtPosition&) = default;
};

/// What a short still has to buy back: its base debt with interest less the base it
/// holds free of any order, never below 0.
[[nodiscard]] inline double owed_base(const DebtPosition& p) {
  return p.borrowed_base > p.unlocked_base ? p.borrowed_base - p.unlocked_base : 0.0;
}

/// The position from an isolated margin account reply: the row of `symbol` under
/// `assets` (else `data`), else the first row; debt is borrowed plus interest, balance
/// free plus locked (and the base's free alone), of `baseAsset` and `quoteAsset`. A quote debt is long, else a base
/// debt short, else flat. Throws korvex::Error for a reply, row or asset that is not a
/// map, rows that are not a list, or an amount that is not a number.
[[nodiscard]] DebtPosition isolated_debt_position(const Json& reply, const std::string& symbol);

/// The position from a cross margin account reply: the `userAssets` rows whose `asset`
/// is `base` or `quote`, read as for the isolated account. Throws as that one does.
[[nodiscard]] DebtPosition cross_debt_position(const Json& reply, const std::string& base, const std::string& quote);

/// Which protective orders are open.
struct ProtectiveOrders {
  bool have_sl = false;
  bool have_tp = false;
};

/// The protective orders among an open-orders list: the maps on `close_side` whose
/// type begins with "STOP_LOSS" (stop-loss), or is "LIMIT", "LIMIT_MAKER" or begins
/// with "TAKE_PROFIT" (take-profit), letter case aside. A list that is not a list
/// holds none; entries that are not maps are skipped. Never throws.
[[nodiscard]] ProtectiveOrders protective_orders_of(const Json& orders, const std::string& close_side);

/// The most base that one of those protective orders on `close_side` still has to
/// fill: its `origQty` less its `executedQty`. 0 when there is none; an amount that
/// cannot be read counts as 0. Never throws.
[[nodiscard]] double largest_protective_remainder(const Json& orders, const std::string& close_side);

/// True when one of those take-profit orders on `close_side` has filled in part (its
/// `executedQty` above 0) and `price` is at or past its limit price (its own `price`
/// field, else its `stopPrice`): a sell's at or above it, a buy's at or below it. The profit is being
/// taken there. False for a `price` not above 0; an amount that cannot be read counts
/// as 0. Never throws.
[[nodiscard]] bool take_profit_filling_at(const Json& orders, const std::string& close_side, double price);

/// True when an open-orders list holds a map whose side is `side`, letter case aside.
/// Never throws.
[[nodiscard]] bool has_order_on_side(const Json& orders, const std::string& side);

}  // namespace korvex
