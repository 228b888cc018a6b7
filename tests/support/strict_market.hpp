#pragma once
// The fake exchange's strict mode: one pair's margin account that the fake trades the
// way the exchange does, instead of answering from a script.
//
// - Market orders fill at once, whole, at the ticker price. The buyer pays a
//   commission (0.1 % by default) in the asset bought, and the reply reports it in
//   `fills`; borrowing and repaying follow the order's `sideEffectType` (a repayment
//   pays the interest first).
// - An order whose quantity is off the pair's step grid or below its minimum is
//   refused with -1013 "Filter failure: LOT_SIZE"; a price off the tick grid with
//   -1013 "Filter failure: PRICE_FILTER"; an order worth less than the pair's
//   minimum value (a market order at the ticker price, a resting one at its limit,
//   each leg of an OCO at its own) with -1013 "Filter failure: NOTIONAL".
// - A stop or take-profit order that the price has already reached is refused with
//   -2010 "Order would trigger immediately."; an OCO whose limit is not beyond
//   the last price and its stop not before it (a sell: limit above, stop below; a
//   buy: the other way round) with -2010 "The relationship of the prices for the
//   orders is not correct."
// - A resting order locks what it would pay: a sell its base, a buy its quote at its
//   limit price (an OCO locks once for both legs, a buy at the higher leg's price).
//   An order that would lock more than is free is refused with -2010; so is a market
//   order beyond the free balance, unless a borrowing side effect covers the
//   difference.
// - Resting orders fill when the test moves the price to them (`set_price`), at
//   their limit price, whole or in part, with the commission in the asset bought and
//   the order's side effect; a stop or take-profit order is triggered first and,
//   triggered, rests as a limit order until the price reaches its limit. A fill of
//   one leg of an OCO, even a partial one, or the trigger of its stop leg cancels
//   the other.
// - Interest accrues on a loan when the test says so (`accrue_interest`).
// - Signed requests are checked against the fake's secret (-1022).
//
// Replies queued on the FakeExchange still come first, so a test can make any one
// request fail before it is carried out; `refuse_next` does the same for one kind of
// order alone; `answer_next_with` carries a request out and then answers it
// otherwise (a 503, a connection dropped); `move_price_after` moves the price between
// a request and the next, as a fast market does; `after_next` does anything else there
// (a reply queued for the next request, a request limit begun); `limit_from_next` has
// one kind of request begin the exchange's request limit. The market must outlive every
// request sent to the fake.

#include "support/fake_exchange.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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
  std::string min_notional = "5";     ///< the least value of a market order, in quote
  std::string commission = "0.001";  ///< share of a fill paid in the asset bought
  std::string base_free = "0";
  std::string base_borrowed = "0";
  std::string quote_free = "0";
  std::string quote_borrowed = "0";
  std::string max_base = "2";    ///< what maxBorrowable answers for the base asset
  std::string max_quote = "900";  ///< and for the quote asset
  /// Empty: maxBorrowable answers `max_base` and `max_quote`, and every borrow is
  /// granted. Else the account's leverage: maxBorrowable answers what the account may
  /// still borrow now, its equity × (leverage − 1) less its debt, both in quote (in
  /// base at the price), and a borrow beyond that is refused.
  std::string leverage;
};

struct StrictAsset {
  Units free = 0;
  Units locked = 0;
  Units borrowed = 0;
  Units interest = 0;
};

struct StrictOrder {
  std::int64_t order_id = 0;
  std::int64_t order_list_id = -1;  ///< the OCO it belongs to; -1: none
  std::string side;
  std::string type;
  Units qty = 0;
  Units price = 0;
  Units stop_price = 0;
  Units executed = 0;
  /// What this order locks: base for a sell, quote for a buy (an OCO's first leg
  /// carries the lock of both).
  Units locked = 0;
  Units lock_price = 0;  ///< a buy's quote lock per unit of base
  std::string side_effect;
  bool triggered = false;  ///< a stop or take-profit order whose price was reached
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
  /// Moves the price. Every resting order the price reaches fills at its limit price:
  /// whole, or by at most `liquidity` of the base asset when it is given.
  void set_price(const std::string& price, const std::string& liquidity = "");
  /// The next market order expires: nothing is booked, and the reply says EXPIRED
  /// with an executed quantity of 0; or, with `filled`, that much of it fills and the
  /// rest expires.
  void expire_next_market_order(const std::string& filled = "");
  /// Adds `amount` of interest to the loan of `asset`.
  void accrue_interest(const std::string& asset, const std::string& amount);
  /// The next request to `method path` is carried out as usual, then answered with
  /// `reply` instead (a 503, or `hang_up_silently` for a connection lost).
  void answer_next_with(const std::string& method, const std::string& path, CannedReply reply);
  /// The next request to `method path` is carried out, then the price moves to
  /// `price` (filling what it reaches) before the answer leaves.
  void move_price_after(const std::string& method, const std::string& path, const std::string& price);
  /// The next request to `method path` whose `type` is `type` (any, when empty) is
  /// answered with `reply` and not carried out: a refusal the exchange gives once.
  void refuse_next(const std::string& method, const std::string& path, const std::string& type, CannedReply reply);
  /// The next request to `method path` whose `type` is `type` (any, when empty) is not
  /// carried out: with it the exchange begins to limit requests for `seconds` by
  /// `clock` (`FakeExchange::limit_requests`), and it is answered as the limit answers.
  void limit_from_next(const std::string& method, const std::string& path, const std::string& type, int status,
                       int seconds, const Clock& clock);
  /// The next request to `method path` is carried out, then `action` runs before its
  /// answer leaves: a reply queued on the fake for a later request, or the fake's
  /// request limit begun. `action` must not call the market.
  void after_next(const std::string& method, const std::string& path, std::function<void()> action);
  /// Every request the market refused, as "METHOD /path k=v... -> body", in order.
  [[nodiscard]] std::vector<std::string> refused() const;

  /// "0.01622376": an amount with its 8 decimals.
  [[nodiscard]] static std::string text(Units amount);
  /// An amount text with at most 8 significant decimals; nothing for anything else.
  [[nodiscard]] static std::optional<Units> units(const std::string& text);

 private:
  CannedReply answer(const SeenRequest& request);
  CannedReply carry_out(const SeenRequest& request);
  CannedReply place_order(const SeenRequest& request);
  CannedReply place_oco(const SeenRequest& request);
  CannedReply market_fill(const SeenRequest& request, const std::string& side, Units qty);
  /// Books a trade of `qty` base at `at` on the free balances: the cost leaves, the
  /// asset bought comes in less the commission and, with a repaying side effect,
  /// repays its loan first. Returns the commission.
  Units settle(const std::string& side, Units qty, Units at, const std::string& side_effect);
  /// Moves the price and fills, by at most `most` each, the resting orders it reaches.
  void move_price(Units price, Units most);
  /// True when the price reaches the order now; triggers a stop first.
  bool reached(StrictOrder& order) const;
  /// Fills `qty` of the resting order `order_id`, cancelling its OCO's other leg.
  void fill(std::int64_t order_id, Units qty);
  /// Cancels the other leg of the OCO of `order_id`, whose lock passes to this one.
  void take_over_list(std::int64_t order_id);
  /// Releases an order's lock to the free balance it came from.
  void release(const StrictOrder& order);
  CannedReply cancel(const SeenRequest& request, bool all);
  CannedReply borrow_repay(const SeenRequest& request);
  std::string account_reply(bool isolated) const;
  std::string order_json(const StrictOrder& order, const char* status) const;
  /// The refusal of a quantity off the grid or below the minimum, or nothing.
  std::optional<CannedReply> check_quantity(const std::optional<Units>& qty) const;
  std::optional<CannedReply> check_price(const std::optional<Units>& price) const;
  /// The refusal of an order of `qty` worth less than the least value at `price`.
  std::optional<CannedReply> check_notional(Units qty, Units price) const;
  StrictAsset& asset(const std::string& name);
  /// What the account may still borrow of `name` now, with a leverage set.
  [[nodiscard]] Units borrow_limit(const std::string& name) const;
  /// The refusal of a loan of `amount` of `name` beyond that, or nothing.
  [[nodiscard]] std::optional<CannedReply> check_loan(const std::string& name, Units amount) const;

  FakeExchange& _fake;
  StrictMarketSetup _setup;
  mutable std::mutex _mutex;
  Units _price = 0;
  Units _step = 0;
  Units _min_qty = 0;
  Units _min_notional = 0;
  Units _tick = 0;
  Units _rate = 0;
  Units _leverage = 0;  ///< 0: fixed borrow limits
  bool _expire_next_market = false;
  Units _expire_filled = 0;  ///< what of the expiring market order fills
  StrictAsset _base;
  StrictAsset _quote;
  std::vector<StrictOrder> _orders;
  std::int64_t _next_id = 1000;
  std::map<std::string, std::deque<CannedReply>> _answers_after;
  std::map<std::string, std::deque<Units>> _prices_after;
  std::map<std::string, std::deque<std::function<void()>>> _actions_after;
  struct OneRefusal {
    std::string key;   ///< "METHOD /path"
    std::string type;  ///< of the order; empty: any
    CannedReply reply;
    /// With it, the exchange begins to limit requests (`limit_from_next`); the reply is
    /// the limit's.
    struct Limit {
      int status = 429;
      int seconds = 0;
      const Clock* clock = nullptr;
    };
    std::optional<Limit> limit;
  };
  std::vector<OneRefusal> _refuse_next;
  std::vector<std::string> _refused;
};

}  // namespace korvex::testing
