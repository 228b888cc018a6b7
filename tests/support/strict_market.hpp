#pragma once
// The fake exchange's strict mode: one pair's margin account that the fake trades the
// way the exchange does, instead of answering from a script.
//
// - Market orders fill at once, whole, at the ticker price. The buyer pays a
//   commission (0.1 % by default) in the asset bought, and the reply reports it in
//   `fills`; borrowing and repaying follow the order's `sideEffectType`.
// - An order whose quantity is off the pair's step grid or below its minimum is
//   refused with -1013 "Filter failure: LOT_SIZE"; a price off the tick grid with
//   -1013 "Filter failure: PRICE_FILTER".
// - A sell for more than the free base balance is refused with -2010, unless a
//   borrowing side effect covers the difference; a resting sell order locks its
//   quantity (an OCO locks it once for both legs) until it is cancelled.
// - Signed requests are checked against the fake's secret (-1022).
//
// Replies queued on the FakeExchange still come first, so a test can make any one
// request fail. The market must outlive every request sent to the fake.

#include "support/fake_exchange.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testing {

/// An amount in units of 0.00000001, the exchange's finest.
using Units = std::int64_t;

struct StrictMarketSetup {
  std::string symbol = "BTCUSDC";
  std::string base = "BTC";
  std::string quote = "USDC";
  std::string price = "61234.567";
  std::string step = "0.00001";
  std::string min_qty = "0.00001";
  std::string tick = "0.01";
  std::string commission = "0.001";  ///< share of a fill paid in the asset bought
  std::string base_free = "0";
  std::string base_borrowed = "0";
  std::string quote_free = "0";
  std::string quote_borrowed = "0";
  std::string max_base = "2";    ///< what maxBorrowable answers for the base asset
  std::string max_quote = "900";  ///< and for the quote asset
};

struct StrictAsset {
  Units free = 0;
  Units locked = 0;
  Units borrowed = 0;
};

struct StrictOrder {
  std::int64_t order_id = 0;
  std::int64_t order_list_id = -1;  ///< the OCO it belongs to; -1: none
  std::string side;
  std::string type;
  Units qty = 0;
  Units price = 0;
  Units stop_price = 0;
  Units locked = 0;  ///< base locked by this order (an OCO's first leg carries it)
};

class StrictMarket {
 public:
  /// Takes over the fake's answers for the pair's market data, account, orders and
  /// loans.
  explicit StrictMarket(FakeExchange& fake, StrictMarketSetup setup = {});
  StrictMarket(const StrictMarket&) = delete;
  StrictMarket& operator=(const StrictMarket&) = delete;

  [[nodiscard]] StrictAsset base() const;
  [[nodiscard]] StrictAsset quote() const;
  [[nodiscard]] std::vector<StrictOrder> open_orders() const;
  void set_price(const std::string& price);

  /// "0.01622376": an amount with its 8 decimals.
  [[nodiscard]] static std::string text(Units amount);
  /// An amount text with at most 8 significant decimals; nothing for anything else.
  [[nodiscard]] static std::optional<Units> units(const std::string& text);

 private:
  CannedReply answer(const SeenRequest& request);
  CannedReply place_order(const SeenRequest& request);
  CannedReply place_oco(const SeenRequest& request);
  CannedReply market_fill(const SeenRequest& request, const std::string& side, Units qty);
  CannedReply cancel(const SeenRequest& request, bool all);
  CannedReply borrow_repay(const SeenRequest& request);
  std::string account_reply(bool isolated) const;
  std::string order_json(const StrictOrder& order, const char* status) const;
  /// The refusal of a quantity off the grid or below the minimum, or nothing.
  std::optional<CannedReply> check_quantity(const std::optional<Units>& qty) const;
  std::optional<CannedReply> check_price(const std::optional<Units>& price) const;
  StrictAsset& asset(const std::string& name);

  FakeExchange& _fake;
  StrictMarketSetup _setup;
  mutable std::mutex _mutex;
  Units _price = 0;
  Units _step = 0;
  Units _min_qty = 0;
  Units _tick = 0;
  Units _rate = 0;
  StrictAsset _base;
  StrictAsset _quote;
  std::vector<StrictOrder> _orders;
  std::int64_t _next_id = 1000;
};

}  // namespace korvex::testing
