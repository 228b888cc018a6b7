// A fast market against the fake exchange in its strict mode: the price moves between
// one request and the next, so a stop-loss is refused that could rest a moment later,
// and the exchange refuses a request once for a reason that passes. Also what a short
// owes when it is closed, a market order the exchange ends in part, and an order sized
// to the pair's least value while the price moves. The engine runs pass by pass on its
// manual clock.

#include "strict_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvex::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// ---------------------------------------------------------------- a stop-loss refused in a wick

TEST_F(StrictTradeTest, AStopLossRefusedBecauseThePriceHadPassedItRestsOnceThePriceIsBack) {
  // Right after the opening order fills, the price runs past the stop and comes back
  // after the trade's last order: the pair is refused for its prices and the lone
  // stop-loss as one that would trigger at once; the take-profit rests alone.
  struct Case {
    const char* name;
    StrictMarketSetup setup;
    const char* first;  ///< a signal before, that opened what this one meets; or none
    const char* signal;
    std::vector<const char*> after_orders;  ///< the price after each market order
    const char* back;                      ///< and once the trade is over
    const char* close_side;
    const char* beyond_stop;  ///< where the stop-loss then fills
  };
  const Case cases[] = {
      {"a long", flat_account(), nullptr, "buy", {"60500"}, "61000", "SELL", "60744.69"},
      {"a short", short_account(), nullptr, "sell", {"62000"}, "61500", "BUY", "61724.45"},
      // The close leaves the price where it is; the short's opening sell meets a spike.
      {"a short after a long",
       [] {
         StrictMarketSetup s = flat_account();
         s.max_base = "0.002";
         return s;
       }(),
       "buy", "sell", {"61234.567", "62000"}, "61500", "BUY",
       "61724.45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = market(c.setup);
    arm();
    if (c.first != nullptr) signal(c.first);
    run_for(9);
    for (const char* price : c.after_orders) m.move_price_after("POST", kOrderPath, price);
    signal(c.signal);
    const auto placed = m.open_orders();
    ASSERT_THAT(placed, SizeIs(1));
    ASSERT_NE(placed[0].type, "STOP_LOSS_LIMIT");
    EXPECT_THAT(m.refused(), Contains(HasSubstr("The relationship of the prices for the orders is not correct.")));
    EXPECT_THAT(m.refused(), Contains(HasSubstr("Order would trigger immediately.")));

    m.set_price(c.back);
    run_for(12);  // the next guard run, at most 12 s away

    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log()) << ::testing::PrintToString(m.refused());
    EXPECT_EQ(stop->side, c.close_side);
    EXPECT_TRUE(trader().get_ui_state().have_sl || m.open_orders().size() == 2u);

    // It holds: through the stop the position is closed, with nothing left over.
    m.set_price(c.beyond_stop);
    run_for(6);
    expect_closed_clean(m);
  }
}

TEST_F(StrictTradeTest, AStopLossRefusedWhileThePriceStaysPastItIsNotSentUntilThePriceIsBack) {
  StrictMarket& m = market(flat_account());
  arm();
  m.move_price_after("POST", kOrderPath, "60500");
  signal("buy");
  ASSERT_FALSE(resting_stop(m).has_value());
  const size_t refused = m.refused().size();
  tls_fake.clear();

  run_for(60);  // the price stays below the stop

  EXPECT_EQ(orders_sent(), 0);
  EXPECT_EQ(cancels_sent(), 0);
  EXPECT_EQ(m.refused().size(), refused);

  m.set_price("61000");
  run_for(12);
  EXPECT_TRUE(resting_stop(m).has_value());
  EXPECT_EQ(m.refused().size(), refused);
}

// ---------------------------------------------------------------- a refusal for another reason

TEST_F(StrictTradeTest, AProtectionRefusedOnceForItsTimeStampRestsWithinSeventyFiveSeconds) {
  const CannedReply stale{400, R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})"};
  struct Case {
    const char* name;
    double sl_pct;
    std::vector<std::pair<std::string, std::string>> refused_once;  ///< path, order type
    size_t resting_after_refusal;
    const char* type;  ///< of the order that guards the position
    std::vector<std::string> resting_types;  ///< at the end
  };
  const Case cases[] = {
      // The pair, then the lone stop-loss; the take-profit rests alone.
      {"a stop-loss", 0.8, {{kOcoPath, ""}, {kOrderPath, "STOP_LOSS_LIMIT"}}, 1, "STOP_LOSS_LIMIT",
       {"STOP_LOSS_LIMIT", "LIMIT_MAKER"}},
      {"a lone take-profit", 0.0, {{kOrderPath, "TAKE_PROFIT_LIMIT"}}, 0, "TAKE_PROFIT_LIMIT", {"TAKE_PROFIT_LIMIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["sl_pct"] = c.sl_pct;
    StrictMarket& m = market(flat_account());
    arm();
    run_for(9);
    for (const auto& [path, type] : c.refused_once) m.refuse_next("POST", path, type, stale);
    signal("buy");
    ASSERT_THAT(m.open_orders(), SizeIs(c.resting_after_refusal));
    ASSERT_THAT(m.refused(), SizeIs(c.refused_once.size()));
    tls_fake.clear();

    run_for(59);  // no sooner than a minute after the refusal
    EXPECT_EQ(orders_sent(), 0);

    run_for(16);
    std::vector<std::string> types;
    for (const auto& order : m.open_orders()) {
      types.push_back(order.type);
      EXPECT_EQ(order.qty, units("0.01622"));
    }
    EXPECT_EQ(types, c.resting_types);
    EXPECT_THAT(m.refused(), SizeIs(c.refused_once.size()));
  }
}

TEST_F(StrictTradeTest, AStopLossRefusedForAReasonThatLastsCostsAtMostOneAttemptAMinute) {
  // The sale's quote pays for the take-profit buy, not for the stop-loss's as well.
  StrictMarketSetup setup = short_account();
  setup.quote_free = "0";
  StrictMarket& m = market(setup);
  arm();
  signal("sell");
  ASSERT_THAT(m.open_orders(), SizeIs(1));
  const size_t refused = m.refused().size();
  clear_log();

  run_for(180);

  // Each attempt: the pair, then the lone stop-loss, both refused for the balance.
  const long attempts = count(kSlMissing);
  EXPECT_GE(attempts, 2);  // the refusal does not stand for good
  EXPECT_LE(attempts, 3);
  EXPECT_LE(m.refused().size() - refused, static_cast<size_t>(2 * attempts));
  EXPECT_THAT(m.open_orders(), SizeIs(1));  // the take-profit rests between attempts
}

// ---------------------------------------------------------------- a short closed for what it owes

TEST_F(StrictTradeTest, WithoutAutoRepayRepeatedBuysOnAShortBuyItsCoverOnce) {
  // The debt stays after the buy, to be repaid by hand, with the base bought held
  // against it: nothing more is owed, so a second "buy" buys nothing.
  settings["auto_repay"] = false;
  StrictMarket& m = market(short_account());
  trade("sell");
  ASSERT_EQ(m.base().borrowed, units("0.4975"));
  tls_fake.clear();

  trade("buy");
  trade("buy");

  const auto calls = tls_fake.calls_without_time();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& call) {
                            return call.rfind("POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=MARKET", 0) == 0;
                          }),
            1);
  EXPECT_EQ(count("⚠️ Non flat dopo close (pos=short) — stop."), 1);  // of the second "buy"
  // 0.4975 x 1.001 / 0.999 up to the step, less the commission.
  EXPECT_EQ(m.base().free, units("0.4980015"));
  EXPECT_EQ(m.base().borrowed, units("0.4975"));
  EXPECT_THAT(m.open_orders(), IsEmpty());
  EXPECT_THAT(m.refused(), IsEmpty());
}

TEST_F(StrictTradeTest, WithAutoRepayTheBaseHeldAgainstAShortRepaysItsShareAndTheBuyCoversTheRest) {
  StrictMarketSetup setup;
  setup.base_borrowed = "0.5";
  setup.base_free = "0.1";
  setup.quote_free = "50000";
  StrictMarket& m = market(setup);

  trade("buy");

  const auto calls = tls_fake.calls_without_time();
  const auto repay = std::find(calls.begin(), calls.end(),
                               "POST /sapi/v1/margin/borrow-repay asset=BTC&amount=0.10000000&type=REPAY&"
                               "isIsolated=TRUE&symbol=BTCUSDC");
  ASSERT_NE(repay, calls.end()) << ::testing::PrintToString(calls);
  // 0.4 owed: 0.4 x 1.001 / 0.999 up to the step.
  EXPECT_EQ(*(repay + 1), "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=MARKET&quantity=0.40081000&"
                          "sideEffectType=AUTO_REPAY&isIsolated=TRUE");
  EXPECT_THAT(log(), Contains("✅ REPAY BTC 0.10000000 dal saldo libero"));
  EXPECT_THAT(log(), Contains(StartsWith("📊 AfterClose Portfolio BTCUSDC — pos=FLAT")));
  EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
  EXPECT_EQ(m.base().borrowed + m.base().interest, 0);
  EXPECT_THAT(failures(), IsEmpty());
  EXPECT_THAT(m.refused(), IsEmpty());
}

// ---------------------------------------------------------------- a market order ended in part

TEST_F(StrictTradeTest, AMarketOrderTheExchangeEndedInPartSaysHowMuchOfItWasExecuted) {
  struct Case {
    const char* name;
    bool from_long;  ///< the order is the close of a long, else the opening of one
    const char* filled;
    std::string ok;    ///< the line the part's line follows
    std::string part;
  };
  const Case cases[] = {
      {"an opening", false, "0.01", "✅ OPEN OK — side=BUY",
       "⚠️ Ordine eseguito in parte: 0.01000000 di 0.01624000 BTC (EXPIRED)"},
      {"a close", true, "0.005", "✅ CLOSE LONG OK — orderId=",
       "⚠️ Ordine eseguito in parte: 0.00500000 di 0.01620000 BTC (EXPIRED)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarketSetup setup = flat_account();
    setup.max_base = "0.002";
    StrictMarket& m = market(setup);
    if (c.from_long) trade("buy");
    m.expire_next_market_order(c.filled);

    trade(c.from_long ? "sell" : "buy");

    const auto lines = log();
    const auto ok = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(c.ok, 0) == 0; });
    ASSERT_NE(ok, lines.end());
    ASSERT_NE(ok + 1, lines.end());
    EXPECT_EQ(*(ok + 1), c.part);
    EXPECT_EQ(count_starting("⚠️ Ordine eseguito in parte: "), 1);
    if (c.from_long) {
      EXPECT_EQ(lines.back(), "⚠️ Non flat dopo close (pos=long) — stop.");
    } else {
      // What it holds of the part is protected: 0.01 less the commission, floored.
      const auto orders = m.open_orders();
      ASSERT_THAT(orders, SizeIs(2));
      EXPECT_EQ(orders[0].qty, units("0.00999"));
    }
    EXPECT_THAT(m.refused(), IsEmpty());
  }
}

// ---------------------------------------------------------------- a buy at the least value

TEST_F(StrictTradeTest, TheBuyThatClearsADustDebtIsTakenWhenThePriceFallsATickBeforeItFills) {
  // 0.00001 BTC owed at 100000: its cover, 0.00002, is worth 2 USDC. Raised to the
  // least value exactly, 0.00005, it would be worth 4.9999995 a tick lower.
  StrictMarketSetup setup;
  setup.price = "100000";
  setup.quote_free = "1000";
  setup.base_borrowed = "0.00001";
  setup.max_base = "0.01";
  StrictMarket& m = market(setup);
  m.move_price_after("GET", "/api/v3/ticker/price", "99999.99");

  trade("sell");

  EXPECT_EQ(count("🧹 Debito residuo sotto il minimo (BTC 0.00001000) → BUY 0.00006000 per saldarlo"), 1);
  EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
  EXPECT_THAT(failures(), IsEmpty());
  EXPECT_THAT(m.refused(), IsEmpty());
}

// ---------------------------------------------------------------- the pair's filters kept

TEST_F(StrictTradeTest, AQuietGuardRunOfAShortReadsOnlyItsOpenOrders) {
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  ASSERT_THAT(m.open_orders(), SizeIs(2));
  run_for(3);
  tls_fake.clear();

  run_for(60);

  EXPECT_EQ(sent("GET /sapi/v1/margin/openOrders"), 5);  // a run every 12 s
  EXPECT_EQ(sent("GET /api/v3/exchangeInfo"), 0);
  EXPECT_EQ(orders_sent(), 0);
  EXPECT_THAT(m.open_orders(), SizeIs(2));
}

}  // namespace
}  // namespace korvex::testing
