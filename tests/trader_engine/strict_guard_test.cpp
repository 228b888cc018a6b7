// What the monitor and its guard do for a position over time, against the fake
// exchange in its strict mode over HTTPS: a short's cover that keeps up with its
// interest, a debt too small for an order, a take-profit that fills in part at its
// price, and a lone take-profit the exchange refuses. The engine runs pass by pass on
// its manual clock.

#include "strict_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string kRepay = "POST /sapi/v1/margin/borrow-repay";

// ---------------------------------------------------------------- a short's interest

TEST_F(StrictTradeTest, AShortsCoverIsReplacedOnceItsInterestPassesTheMarginAndItsStopLossLeavesTheAccountFlat) {
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  ASSERT_THAT(m.open_orders(), SizeIs(2));  // buys 0.4985 for the 0.4975 owed

  // After the commission the pair brings in 0.4980015: it still repays 0.4979.
  m.accrue_interest("BTC", "0.0004");
  tls_fake.clear();
  run_for(60);
  EXPECT_EQ(cancels_sent(), 0);
  EXPECT_EQ(orders_sent(), 0);

  // 0.4982 owed: the pair would leave debt behind. Its new cover is 0.4982 x 1.001 /
  // 0.999, up to the step.
  m.accrue_interest("BTC", "0.0003");
  run_for(13);
  EXPECT_EQ(count("🛡️ SL/TP sotto il debito (qty=0.49850000 < 0.49920000) → riposiziono"), 1);
  const auto orders = m.open_orders();
  ASSERT_THAT(orders, SizeIs(2));
  for (const auto& order : orders) EXPECT_EQ(order.qty, units("0.4992"));
  EXPECT_EQ(orders[0].order_list_id, orders[1].order_list_id);
  EXPECT_THAT(m.refused(), IsEmpty());

  m.set_price(StrictMarket::text(orders[0].stop_price));
  run_for(6);
  expect_closed_clean(m);

  clear_log();
  signal("buy");
  EXPECT_TRUE(logged("🟢 OPEN BUY — qty="));
  EXPECT_GT(m.quote().borrowed, 0);
  EXPECT_EQ(m.base().borrowed, 0);
  EXPECT_THAT(m.refused(), IsEmpty());
}

// ---------------------------------------------------------------- a debt too small for an order

TEST_F(StrictTradeTest, ABaseDebtTooSmallForAnOrderIsBoughtBackAndTheSignalOpensItsPosition) {
  // 0.00003957 BTC owed and none free: its cover, 0.00004, is worth 2.45 USDC, below
  // the pair's least value of 5; raised to it, 5 / 61234.567 up to the step.
  struct Case {
    const char* signal;
    const char* opened;
  };
  const Case cases[] = {{"sell", "🔴 OPEN SELL — qty="}, {"buy", "🟢 OPEN BUY — qty="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    fresh_engine();
    StrictMarketSetup setup;
    setup.quote_free = "1000";
    setup.base_borrowed = "0.00003957";
    setup.max_base = "0.01";
    StrictMarket& m = market(setup);

    trade(c.signal);

    EXPECT_EQ(count("🧹 Debito residuo sotto il minimo (BTC 0.00003957) → BUY 0.00009000 per saldarlo"), 1);
    EXPECT_TRUE(logged(c.opened));
    EXPECT_THAT(failures(), IsEmpty());
    EXPECT_THAT(m.refused(), IsEmpty());
    if (std::string(c.signal) == "sell") {
      EXPECT_GT(m.base().borrowed, units("0.009"));
      EXPECT_EQ(m.quote().borrowed, 0);
    } else {
      EXPECT_GT(m.quote().borrowed, 0);
      EXPECT_EQ(m.base().borrowed + m.base().interest, 0);
    }
    EXPECT_THAT(m.open_orders(), SizeIs(2));  // the new position's pair
  }
}

TEST_F(StrictTradeTest, TheResidualDebtStepRepaysNothingUnheldAndBuysBackADebtTooSmallForAnOrder) {
  // Interest beyond the cover's margin, accrued after the guard's last run: the
  // stop-loss buys back 0.4980015 and leaves the rest owed, with no base free.
  struct Case {
    const char* name;
    const char* interest;
    std::vector<std::string> lines;  ///< of the residual-debt step, in order
    bool flat;
  };
  const Case cases[] = {
      {"too small for an order", "0.0005415",
       {"⚠️ Debito residuo rilevato — prima≈0.49750000 ora≈0.00004000 | provo REPAY",
        "🧹 Debito residuo sotto il minimo (BTC 0.00004000) → BUY 0.00009000 per saldarlo",
        "✅ Debito residuo saldato. Riparto flat."},
       true},
      {"an order's worth", "0.0012",
       {"⚠️ Debito residuo rilevato — prima≈0.49750000 ora≈0.00069850 | provo REPAY",
        "⚠️ Debito residuo ancora presente: 0.00069850"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = market(short_account());
    arm();
    signal("sell");
    run_for(10);
    m.accrue_interest("BTC", c.interest);
    m.set_price("61724.45");
    ASSERT_THAT(m.open_orders(), IsEmpty());
    clear_log();
    tls_fake.clear();

    run_for(6);

    std::vector<std::string> residual;
    for (const auto& line : log()) {
      if (line.find("Debito residuo") != std::string::npos) residual.push_back(line);
    }
    EXPECT_EQ(residual, c.lines);
    EXPECT_EQ(sent(kRepay), 0);  // no base is free to repay with
    for (const auto& refusal : m.refused()) EXPECT_THAT(refusal, ::testing::Not(::testing::HasSubstr(kRepay)));
    if (!c.flat) continue;

    expect_closed_clean(m);
    clear_log();
    signal("sell");
    EXPECT_TRUE(logged("🔴 OPEN SELL — qty="));
    EXPECT_THAT(m.refused(), IsEmpty());
  }
}

// ---------------------------------------------------------------- a take-profit filling at its price

TEST_F(StrictTradeTest, ATakeProfitFilledInPartWithThePriceAtItIsLeftToFinish) {
  struct Case {
    const char* name;
    StrictMarketSetup setup;
    const char* signal;
    const char* take_profit;
    const char* fills;  ///< 60 % of the pair's quantity
  };
  const Case cases[] = {
      {"a long", flat_account(), "buy", "62214.32", "0.00973"},    // of 0.01622
      {"a short", short_account(), "sell", "60254.82", "0.2991"},  // of 0.4985
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = market(c.setup);
    arm();
    signal(c.signal);
    ASSERT_THAT(m.open_orders(), SizeIs(2));

    // The exchange cancels the stop-loss leg at the take-profit's first fill; the
    // price stays there.
    m.set_price(c.take_profit, c.fills);
    const auto resting = m.open_orders();
    ASSERT_THAT(resting, SizeIs(1));
    tls_fake.clear();
    clear_log();
    run_for(60);

    EXPECT_EQ(cancels_sent(), 0);
    EXPECT_EQ(orders_sent(), 0);
    EXPECT_THAT(m.refused(), IsEmpty());
    const auto orders = m.open_orders();
    ASSERT_THAT(orders, SizeIs(1));
    EXPECT_EQ(orders[0].order_id, resting[0].order_id);
    EXPECT_EQ(orders[0].executed, units(c.fills));

    // At the same price the rest of it fills: the position is closed at its
    // take-profit.
    m.set_price(c.take_profit);
    run_for(6);
    expect_closed_clean(m);
    EXPECT_THAT(failures(), IsEmpty());
  }
}

// ---------------------------------------------------------------- a lone take-profit refused

TEST_F(StrictTradeTest, ARefusedLoneTakeProfitIsNotSentAgainInAMinuteAndItsReasonIsSaidOnce) {
  // The sale brings 30433.73 USDC; a take-profit 0.2 % below it buys 0.4985 at
  // 61112.10, which locks 30464.38: the exchange refuses it for balance.
  settings["sl_pct"] = 0.0;
  settings["tp_pct"] = 0.002;
  StrictMarketSetup setup = short_account();
  setup.quote_free = "0";
  StrictMarket& m = market(setup);
  arm();
  signal("sell");
  ASSERT_THAT(m.open_orders(), IsEmpty());
  ASSERT_THAT(m.refused(), SizeIs(1));
  tls_fake.clear();

  run_for(60);

  EXPECT_LE(orders_sent(), 1);
  EXPECT_LE(m.refused().size(), 2u);
  EXPECT_EQ(count_starting("⚠️ SL/TP non piazzati: HTTP 400 /sapi/v1/margin/order -> "
                           R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"),
            1);
  EXPECT_LE(count(kTpMissing), 1);
}

}  // namespace
}  // namespace korvex::testing
