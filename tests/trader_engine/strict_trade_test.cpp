// Trades against the fake exchange in its strict mode, which keeps the account, takes
// a commission in the asset bought and refuses what the exchange refuses: orders off
// the step grid and sells beyond the free balance.

#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"
#include "support/strict_market.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

Units units(const char* text) { return StrictMarket::units(text).value(); }

class StrictTradeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mark_clock_synced();
    settings["sl_pct"] = 0.8;
    settings["tp_pct"] = 1.6;
  }

  /// The strict market with this setup, and the borrow limits it answers in the cache.
  StrictMarket& market(StrictMarketSetup setup) {
    market_ = std::make_unique<StrictMarket>(fake, setup);
    Access::cached(trader()) = BorrowLimitCache{"BTCUSDC", "BTC", "USDC", std::stod(setup.max_base),
                                                std::stod(setup.max_quote)};
    return *market_;
  }

  void trade(const std::string& signal) {
    clear_log();
    Access::execute_trade(trader(), "BTCUSDC", signal);
  }

  /// Every refusal the trade logged.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (const auto& line : log()) {
      if (line.rfind("❌", 0) == 0 || line.rfind("⚠️", 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::unique_ptr<StrictMarket> market_;
};

/// 100 USDC and nothing borrowed; 900 USDC and 2 BTC to borrow.
StrictMarketSetup flat_account() {
  StrictMarketSetup s;
  s.quote_free = "100";
  return s;
}

TEST_F(StrictTradeTest, ABuyProtectsWhatTheAccountHoldsAfterTheCommission) {
  StrictMarket& m = market(flat_account());
  trade("buy");

  // 995 USDC buy 0.01624 BTC, of which the exchange keeps 0.00001624: the protective
  // orders sell the 0.01622376 held, floored to 0.01622.
  EXPECT_THAT(failures(), IsEmpty());
  EXPECT_EQ(log().back(), "🛡️🎯 OCO SL/TP: SL=60744.69000000 TP=62214.32000000");
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) {
    EXPECT_EQ(order.side, "SELL");
    EXPECT_EQ(order.qty, units("0.01622"));
  }
  EXPECT_EQ(m.base().free + m.base().locked, units("0.01622376"));
  EXPECT_EQ(m.base().locked, units("0.01622"));
  EXPECT_EQ(m.quote().borrowed, units("894.44936808"));
  const LastEntry& entry = Access::last_entry(trader());
  EXPECT_EQ(entry.qty, 0.01622376);
  EXPECT_DOUBLE_EQ(entry.entry, 61234.567);
}

TEST_F(StrictTradeTest, TheGuardPlacesAMissingStopLossForWhatTheAccountHolds) {
  settings["tp_pct"] = 0.0;
  StrictMarket& m = market(flat_account());
  trade("buy");
  BinanceMarginClient cli = client();
  cli.cancel_open_orders("BTCUSDC", true);
  ASSERT_THAT(m.open_orders(), IsEmpty());
  clear_log();

  Access::guard(trader(), clock.epoch_seconds(), "BTCUSDC", true, true, 0.008, 0.0, cli, 61234.567, "long", 0.0,
                0.01622376);

  EXPECT_THAT(log(), ElementsAre("🛡️ SL mancante → riposiziono"));
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
  EXPECT_EQ(orders[0].qty, units("0.01622"));
}

TEST_F(StrictTradeTest, AReversalFromShortToLongBuysBackTheWholeDebtAndEndsProtected) {
  StrictMarketSetup setup;
  setup.step = "0.0001";
  setup.min_qty = "0.0001";
  setup.base_borrowed = "0.4213";
  setup.quote_free = "27000";
  StrictMarket& m = market(setup);
  BinanceMarginClient cli = client();
  cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.4213, 60254.82, 61724.45, 61724.45, true, true);  // the short's
  ASSERT_EQ(m.open_orders().size(), 2u);

  trade("buy");

  // 0.4213 × 1.001 / 0.999 = 0.42214... is off the grid: 0.4222 buys back the debt
  // and pays the commission, and 0.0004778 BTC stays free. The opening buy's 0.0332
  // less its commission is 0.0331668, sold by the protective orders as 0.0331.
  EXPECT_THAT(failures(), IsEmpty());
  const auto lines = log();
  EXPECT_THAT(lines, Contains(StartsWith("✅ CLOSE SHORT OK — orderId=")));
  EXPECT_THAT(lines, Contains("🟢 OPEN BUY — qty=0.033200 BTC (ALL)"));
  EXPECT_EQ(lines.back(), "🛡️🎯 OCO SL/TP: SL=60744.69000000 TP=62214.32000000");
  EXPECT_EQ(m.base().borrowed, 0);
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) {
    EXPECT_EQ(order.side, "SELL");
    EXPECT_EQ(order.qty, units("0.0331"));
  }
  EXPECT_EQ(Access::last_entry(trader()).qty, 0.0331668);
}

TEST_F(StrictTradeTest, ClosingAShortBuysBackTheDebtAfterTheCommissionOnAnyGrid) {
  // Without the commission's share a debt of 0.5 on a grid of 0.00001 buys 0.5005,
  // keeps 0.4999995 and leaves 0.0000005 owed: the position still reads short.
  struct Case {
    const char* debt;
    const char* step;
  };
  constexpr Case kCases[] = {{"0.5", "0.00001"}, {"0.4213", "0.0001"}, {"1.23456789", "0.00000001"}, {"2", "0.001"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.debt) + " on " + c.step);
    StrictMarketSetup setup;
    setup.step = c.step;
    setup.min_qty = c.step;
    setup.base_borrowed = c.debt;
    setup.quote_free = "200000";
    StrictMarket& m = market(setup);

    trade("buy");

    EXPECT_THAT(log(), Contains(StartsWith("📊 AfterClose Portfolio BTCUSDC — pos=FLAT")));
    EXPECT_THAT(log(), Not(Contains(StartsWith("⚠️ Non flat dopo close"))));
    EXPECT_EQ(m.base().borrowed, 0);
  }
}

TEST_F(StrictTradeTest, AReversalFromLongToShortClosesAQuantityOnTheGridAndCompletes) {
  StrictMarket& m = market(flat_account());
  trade("buy");
  ASSERT_THAT(failures(), IsEmpty());

  trade("sell");

  // The long holds 0.01622376 BTC; 0.999 of it, 0.01620753624, is off the grid of
  // 0.00001 and is sold as 0.0162, which repays the USDC debt.
  EXPECT_THAT(failures(), IsEmpty());
  const auto lines = log();
  EXPECT_THAT(lines, Contains(StartsWith("✅ CLOSE LONG OK — orderId=")));
  EXPECT_THAT(lines, Contains(StartsWith("📊 AfterClose Portfolio BTCUSDC — pos=FLAT")));
  EXPECT_THAT(lines, Contains("🔴 OPEN SELL — qty=1.990020 BTC (ALL)"));
  EXPECT_EQ(lines.back(), "🛡️🎯 OCO SL/TP: SL=61724.45000000 TP=60254.82000000");
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) {
    EXPECT_EQ(order.side, "BUY");
    EXPECT_EQ(order.qty, units("1.99002"));
  }
  EXPECT_EQ(m.quote().borrowed, 0);
  EXPECT_EQ(m.base().borrowed, units("1.98999624"));
  EXPECT_EQ(trader().get_ui_state().last_action, "OPEN SELL");
}

TEST_F(StrictTradeTest, TheStrictMarketRefusesWhatTheExchangeRefuses) {
  StrictMarket& m = market(flat_account());
  trade("buy");
  BinanceMarginClient cli = client();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* refusal;
  };
  const Case cases[] = {
      {"a quantity off the step grid",
       [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.000015, 60000.0, true, true); },
       "Filter failure: LOT_SIZE"},
      {"a quantity below the minimum",
       [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.0, 60000.0, true, true); }, "Filter failure: LOT_SIZE"},
      {"a price off the tick grid",
       [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.00001, 60000.005, true, true); },
       "Filter failure: PRICE_FILTER"},
      {"a sell beyond the free balance",
       [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.00001, 62000.0, true, true); }, "-2010"},
      {"a market sell beyond it without borrowing",
       [&] { cli.close_long_sell("BTCUSDC", 0.01623, true, true); }, "-2010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    }
  }
  EXPECT_EQ(m.open_orders().size(), 2u);  // the trade's own, untouched
}

}  // namespace
}  // namespace korvex::testing
