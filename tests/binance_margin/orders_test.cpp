/*
 * Checks the order calls of BinanceMarginClient against a FakeExchange that answers with fixed
 * replies and records each request. A ManualClock is fed into the client's endpoint so every
 * request carries a fixed time. The fixture resets exchange_clock before and after each test, so
 * no pause or sync state passes from one test to the next. The tests cover the choice of
 * sideEffectType, the exact parameter text and key order of each call in cross and isolated mode,
 * replies returned unchanged, HTTP refusals raised as Error, and non-finite amounts refused before
 * anything is sent.
 */
#include "binance_margin/client.hpp"

#include "platform/error.hpp"
#include "support/fake_exchange.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace korvex {
namespace {

using testing::CannedReply;
using testing::FakeExchange;

class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // exchange_clock holds process-wide state shared by every client, including the pause that
    // TheClockResetOfEveryFixtureEndsThePause shows reset ends. Resetting it here and in TearDown
    // keeps a pause begun by one test from refusing the requests of the next.
    exchange_clock::reset();
    // These are default answers. A test that needs another reply registers the same method and
    // path again, as ReplyIsReturnedAsItCame does.
    fake.on("POST", "/sapi/v1/margin/order", CannedReply{200, R"({"orderId":1})"});
    fake.on("POST", "/sapi/v1/margin/order/oco", CannedReply{200, R"({"orderListId":2})"});
  }
  void TearDown() override { exchange_clock::reset(); }

  // The last order request, as "METHOD /path k=v&...".
  std::string last_order() {
    // The expected strings carry no timestamp or signature; the signature and recvWindow are
    // checked apart on the raw request. An empty string when nothing was sent makes the comparison
    // fail instead of calling back() on an empty vector.
    const auto calls = fake.calls_without_time();
    return calls.empty() ? std::string() : calls.back();
  }

  ManualClock clock{utc_time(2026, 3, 1, 12)};
  FakeExchange fake;
  // The empty third argument gives a client with no log callback.
  BinanceMarginClient client{"key", "test-secret", {}, fake.endpoint(&clock)};
};

TEST_F(OrdersTest, SideEffectSelection) {
  struct Case {
    bool borrow, repay;
    const char *open, *close;
  };
  // Each row gives both results for one flag pair. Opening with borrow and repay gives
  // AUTO_BORROW_REPAY, borrow alone gives MARGIN_BUY, and repay alone gives AUTO_REPAY. Closing
  // looks only at repay: AUTO_REPAY or NO_SIDE_EFFECT.
  const Case cases[] = {
      {true, true, "AUTO_BORROW_REPAY", "AUTO_REPAY"},
      {true, false, "MARGIN_BUY", "NO_SIDE_EFFECT"},
      {false, true, "AUTO_REPAY", "AUTO_REPAY"},
      {false, false, "NO_SIDE_EFFECT", "NO_SIDE_EFFECT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinanceMarginClient::_side_effect_open(c.borrow, c.repay), c.open);
    EXPECT_EQ(BinanceMarginClient::_side_effect_close(c.repay), c.close);
  }
}

TEST_F(OrdersTest, EveryOperationSendsItsKeysInTheGlobalOrder) {
  using Op = std::function<void(BinanceMarginClient&, bool isolated)>;
  struct Case {
    const char* name;
    Op op;
    const char* expected;  // isIsolated=TRUE is appended in isolated mode
  };
  // Each expected text fixes the key order and the rounding to eight decimals: 0.123456789 becomes
  // 0.12345679, 0.999999999 becomes 1.00000000, 0.000000006 becomes 0.00000001 and 0.000000004
  // becomes 0.00000000. The side text is sent unchanged, as "sell" shows. The stop-limit and
  // take-profit-limit calls send their one price as both price and stopPrice.
  const Case cases[] = {
      {"market_buy_quote", [](auto& c, bool iso) { c.market_buy_quote("BTCUSDC", 25.5, iso, true, false); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=MARKET&quoteOrderQty=25.50000000&sideEffectType=MARGIN_BUY"},
      {"market_buy_qty", [](auto& c, bool iso) { c.market_buy_qty("BTCUSDC", 0.001, iso, true, true); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=MARKET&quantity=0.00100000&sideEffectType=AUTO_BORROW_REPAY"},
      {"market_sell_qty", [](auto& c, bool iso) { c.market_sell_qty("BTCUSDC", 0.5, iso, false, true); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=SELL&type=MARKET&quantity=0.50000000&sideEffectType=AUTO_REPAY"},
      {"close_long_sell", [](auto& c, bool iso) { c.close_long_sell("BTCUSDC", 0.123456789, iso, false); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=SELL&type=MARKET&quantity=0.12345679&sideEffectType=NO_SIDE_EFFECT"},
      {"close_short_buy", [](auto& c, bool iso) { c.close_short_buy("BTCUSDC", 0.5005, iso, true); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=MARKET&quantity=0.50050000&sideEffectType=AUTO_REPAY"},
      {"place_tp_limit", [](auto& c, bool iso) { c.place_tp_limit("BTCUSDC", "SELL", 1, 70000.5, iso, true); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=SELL&type=LIMIT&timeInForce=GTC&quantity=1.00000000&price=70000.50000000&sideEffectType=AUTO_REPAY"},
      {"place_sl_stop", [](auto& c, bool iso) { c.place_sl_stop("BTCUSDC", "BUY", 1, 60000, iso, false); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=STOP_LOSS&quantity=1.00000000&stopPrice=60000.00000000&sideEffectType=NO_SIDE_EFFECT"},
      {"place_sl_stop_limit", [](auto& c, bool iso) { c.place_sl_stop_limit("BTCUSDC", "sell", 0.999999999, 100.05, iso, true); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=sell&type=STOP_LOSS_LIMIT&timeInForce=GTC&quantity=1.00000000&price=100.05000000&stopPrice=100.05000000&sideEffectType=AUTO_REPAY"},
      {"place_tp_take_profit_limit",
       [](auto& c, bool iso) { c.place_tp_take_profit_limit("BTCUSDC", "BUY", 0.000000006, 200, iso, true); },
       "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=TAKE_PROFIT_LIMIT&timeInForce=GTC&quantity=0.00000001&price=200.00000000&stopPrice=200.00000000&sideEffectType=AUTO_REPAY"},
      {"place_oco_sl_tp",
       [](auto& c, bool iso) { c.place_oco_sl_tp("BTCUSDC", "SELL", 0.000000004, 110, 90, 89.5, iso, false); },
       "POST /sapi/v1/margin/order/oco symbol=BTCUSDC&side=SELL&quantity=0.00000000&price=110.00000000&stopPrice=90.00000000&stopLimitPrice=89.50000000&stopLimitTimeInForce=GTC&sideEffectType=NO_SIDE_EFFECT"},
  };
  for (const auto& c : cases) {
    for (bool isolated : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (isolated ? " isolated" : " cross"));
      // Clearing makes last_order and requests().back() see only this operation's request.
      fake.clear();
      c.op(client, isolated);
      EXPECT_EQ(last_order(), std::string(c.expected) + (isolated ? "&isIsolated=TRUE" : ""));
      // The signature has to match the request as sent, including isIsolated when it is appended.
      EXPECT_TRUE(fake.signature_valid(fake.requests().back()));
      EXPECT_EQ(fake.requests().back().param("recvWindow"), "60000");
    }
  }
}

TEST_F(OrdersTest, ReplyIsReturnedAsItCame) {
  fake.on("POST", "/sapi/v1/margin/order",
          CannedReply{200, R"({"orderId":18446744073709551615,"executedQty":"0.001","cummulativeQuoteQty":"64.1"})"});
  const Json reply = client.market_buy_qty("BTCUSDC", 0.001, true, true, true);
  EXPECT_EQ(reply["orderId"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(reply["executedQty"], "0.001");
}

TEST_F(OrdersTest, RefusalReachesTheCaller) {
  fake.on("POST", "/sapi/v1/margin/order/oco", CannedReply{400, R"({"code":-1013,"msg":"Filter failure"})"});
  try {
    (void)client.place_oco_sl_tp("BTCUSDC", "SELL", 1, 2, 1, 1, true, true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // A refusal becomes "HTTP <status> <path> -> <body>", with the exchange's body quoted as it
    // came.
    EXPECT_STREQ(e.what(), R"(HTTP 400 /sapi/v1/margin/order/oco -> {"code":-1013,"msg":"Filter failure"})");
  }
}

// NaN, +inf and -inf are tried as quantity, quote amount and prices. Each throws, and the check on
// requests() shows the check runs before any request is sent.
TEST_F(OrdersTest, NonFiniteAmountsFailBeforeAnythingIsSent) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  EXPECT_THROW((void)client.market_buy_qty("BTCUSDC", nan, true, true, true), Error);
  EXPECT_THROW((void)client.market_buy_quote("BTCUSDC", inf, true, true, true), Error);
  EXPECT_THROW((void)client.close_long_sell("BTCUSDC", -inf, true, true), Error);
  EXPECT_THROW((void)client.place_sl_stop_limit("BTCUSDC", "SELL", 1, nan, true, true), Error);
  EXPECT_THROW((void)client.place_oco_sl_tp("BTCUSDC", "SELL", 1, 2, inf, 1, true, true), Error);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace korvex
