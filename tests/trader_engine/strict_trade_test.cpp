// Trades and what follows them, against the fake exchange in its strict mode over
// HTTPS: it keeps the account, takes a commission in the asset bought, fills resting
// orders when the price reaches them and refuses what the exchange refuses (orders
// off the step grid, sells beyond the free balance, market orders below the minimum
// value). The engine runs pass by pass on its manual clock.

#include "strict_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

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

  EXPECT_THAT(log(), ElementsAre("🛡️ SL mancante → riposiziono", "🛡️ SL: 60744.69000000"));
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
  // A short the quote can protect: its protective buys lock the quote they would pay.
  StrictMarketSetup setup = flat_account();
  setup.max_base = "0.002";
  StrictMarket& m = market(setup);
  trade("buy");
  ASSERT_THAT(failures(), IsEmpty());

  trade("sell");

  // The long holds 0.01622376 BTC; 0.999 of it, 0.01620753624, is off the grid of
  // 0.00001 and is sold as 0.0162, which repays the USDC debt. The short sells the
  // 0.00002376 left and 0.00198624 borrowed; its protective buys cover what it owes,
  // 0.00198624 × 1.001 / 0.999 rounded up to 0.00200.
  EXPECT_THAT(failures(), IsEmpty());
  const auto lines = log();
  EXPECT_THAT(lines, Contains(StartsWith("✅ CLOSE LONG OK — orderId=")));
  EXPECT_THAT(lines, Contains(StartsWith("📊 AfterClose Portfolio BTCUSDC — pos=FLAT")));
  EXPECT_THAT(lines, Contains("🔴 OPEN SELL — qty=0.002010 BTC (ALL)"));
  EXPECT_EQ(lines.back(), "🛡️🎯 OCO SL/TP: SL=61724.45000000 TP=60254.82000000");
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) {
    EXPECT_EQ(order.side, "BUY");
    EXPECT_EQ(order.qty, units("0.00200"));
  }
  EXPECT_EQ(m.quote().borrowed, 0);
  EXPECT_EQ(m.base().borrowed, units("0.00198624"));
  EXPECT_THAT(m.refused(), IsEmpty());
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
       [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.001, 62000.0, true, true); },
       "Account has insufficient balance"},
      {"a market sell beyond it without borrowing",
       [&] { cli.close_long_sell("BTCUSDC", 0.01623, true, true); }, "Account has insufficient balance"},
      {"a resting buy beyond the free quote",
       [&] { cli.place_tp_take_profit_limit("BTCUSDC", "BUY", 0.001, 60000.0, true, true); },
       "Account has insufficient balance"},
      {"a market order below the least value",
       [&] { cli.market_buy_qty("BTCUSDC", 0.00008, true, true, true); }, "Filter failure: NOTIONAL"},
      {"a resting order below the least value",
       [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.00008, 60000.0, true, true); }, "Filter failure: NOTIONAL"},
      {"an OCO leg below the least value",
       [&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.00009, 62000.0, 50000.0, 50000.0, true, true); },
       "Filter failure: NOTIONAL"},
      {"a sell stop-loss the price has passed",
       [&] { cli.place_sl_stop_limit("BTCUSDC", "SELL", 0.001, 61300.0, true, true); },
       "Order would trigger immediately."},
      {"a buy stop-loss the price has passed",
       [&] { cli.place_sl_stop_limit("BTCUSDC", "BUY", 0.001, 61234.56, true, true); },
       "Order would trigger immediately."},
      {"a sell take-profit the price has passed",
       [&] { cli.place_tp_take_profit_limit("BTCUSDC", "SELL", 0.001, 61000.0, true, true); },
       "Order would trigger immediately."},
      {"a sell OCO whose stop is not below the last price",
       [&] { cli.place_oco_sl_tp("BTCUSDC", "SELL", 0.001, 62000.0, 61234.57, 61234.57, true, true); },
       "The relationship of the prices for the orders is not correct."},
      {"a buy OCO whose stop is not above the last price",
       [&] { cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.001, 60000.0, 61234.56, 61234.56, true, true); },
       "The relationship of the prices for the orders is not correct."},
      {"a buy OCO whose limit is not below the last price",
       [&] { cli.place_oco_sl_tp("BTCUSDC", "BUY", 0.001, 61300.0, 62000.0, 62000.0, true, true); },
       "The relationship of the prices for the orders is not correct."},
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

TEST_F(StrictTradeTest, AStopLegTriggeredPastItsLimitRestsAsALimitOrder) {
  StrictMarket& m = market(flat_account());
  trade("buy");  // the pair sells 0.01622 at 60744.69 (stop) or 62214.32 (limit)

  // The price jumps below the stop: triggered, the stop leg cancels the other and
  // rests as a sell at 60744.69, which the price has not reached.
  m.set_price("60000");
  auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
  EXPECT_TRUE(orders[0].triggered);
  EXPECT_EQ(orders[0].executed, 0);
  EXPECT_EQ(m.base().locked, units("0.01622"));

  m.set_price("60500");  // below its limit still
  EXPECT_EQ(m.open_orders().size(), 1u);
  m.set_price("60744.69");  // its limit: it fills
  EXPECT_THAT(m.open_orders(), IsEmpty());
  EXPECT_EQ(m.base().locked, 0);
}

TEST_F(StrictTradeTest, TheStrictMarketFillsAnOcoLegInPartAndCancelsTheOther) {
  StrictMarket& m = market(flat_account());
  trade("buy");  // holds 0.01622376 BTC, 0.01622 of it locked by the pair; owes 894.44936808 USDC
  ASSERT_EQ(m.open_orders().size(), 2u);

  m.set_price("62214.32", "0.01");

  // 0.01 sold at the take-profit's price brings 622.1432 USDC, less 0.6221432 of
  // commission, all of it repaying the loan; the stop-loss leg is gone.
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].type, "LIMIT_MAKER");
  EXPECT_EQ(orders[0].executed, units("0.01"));
  EXPECT_EQ(m.base().locked, units("0.00622"));
  EXPECT_EQ(m.base().free, units("0.00000376"));
  EXPECT_EQ(m.quote().borrowed, units("894.44936808") - units("621.5210568"));
  EXPECT_EQ(m.quote().free, 0);
}

// ---------------------------------------------------------------- after the trade

TEST_F(StrictTradeTest, AShortClosedAtItsStopLossEndsFlatWithoutDebtAndTheNextSellOpensAnother) {
  // The stop-loss buy must bring in the whole debt after the exchange's commission,
  // and the interest that accrued meanwhile.
  StrictMarketSetup setup;
  setup.quote_free = "50000";
  setup.max_base = "0.5";
  StrictMarket& m = market(setup);
  arm();
  signal("sell");
  ASSERT_THAT(failures(), IsEmpty());
  ASSERT_EQ(m.open_orders().size(), 2u);
  run_for(10);
  m.accrue_interest("BTC", "0.0001");

  m.set_price("61724.45");
  run_for(10);

  EXPECT_EQ(count("✅ POS CHIUSA (DEBT=0) — era SHORT (SL/TP o manuale)"), 1);
  EXPECT_EQ(m.base().borrowed, 0);
  EXPECT_EQ(m.base().interest, 0);
  EXPECT_LT(m.base().free, units("0.001"));  // what the buy brought beyond the debt
  EXPECT_THAT(m.open_orders(), IsEmpty());
  EXPECT_EQ(trader().get_ui_state().position, "flat");

  clear_log();
  signal("sell");
  EXPECT_TRUE(logged("🔴 OPEN SELL — qty="));
  EXPECT_GT(m.base().borrowed, units("0.49"));
  EXPECT_EQ(m.open_orders().size(), 2u);
  EXPECT_THAT(m.refused(), IsEmpty());
}

TEST_F(StrictTradeTest, ALongWithItsStopLossRestingAndNoTakeProfitSendsNoSellThatIsRefused) {
  // The pair refused once: the single stop-loss rests and holds the whole base.
  tls_fake.queue("POST", "/sapi/v1/margin/order/oco", CannedReply{400, R"({"code":-1013,"msg":"OCO not supported."})"});
  StrictMarket& m = market(flat_account());
  arm();
  signal("buy");
  ASSERT_EQ(m.open_orders().size(), 1u);

  run_for(60);

  EXPECT_THAT(m.refused(), IsEmpty());
  EXPECT_EQ(count("⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato"), 1);
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
  EXPECT_EQ(orders[0].qty, units("0.01622"));
  const UiState ui = trader().get_ui_state();
  EXPECT_TRUE(ui.have_sl);
  EXPECT_FALSE(ui.have_tp);
}

TEST_F(StrictTradeTest, AnOcoWhoseAnswerWasLostIsNotPlacedTwice) {
  // The exchange carried the pair out, then the answer was a 503 or never came.
  struct Case {
    const char* name;
    CannedReply answer;
    bool restore;  ///< the guard's restoring pair of a long, not a new short's
  };
  const Case cases[] = {
      {"a short's, answered 503", CannedReply{503, "Service Unavailable", "text/plain"}, false},
      {"a short's, its connection lost", CannedReply{.hang_up_silently = true}, false},
      {"a long's put back, answered 503", CannedReply{503, "Service Unavailable", "text/plain"}, true},
      {"a long's put back, its connection lost", CannedReply{.hang_up_silently = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarketSetup setup;
    setup.quote_free = "50000";
    setup.max_base = "0.5";
    StrictMarket& m = market(setup);
    arm();
    if (c.restore) {
      signal("buy");
      m.set_price("62214.32", "0.01");  // the stop-loss leg goes
      m.set_price("61800");
      m.answer_next_with("POST", "/sapi/v1/margin/order/oco", c.answer);
      run_for(15);
    } else {
      m.answer_next_with("POST", "/sapi/v1/margin/order/oco", c.answer);
      signal("sell");
    }

    EXPECT_EQ(count("🛡️🎯 OCO SL/TP: esito incerto, ordini aperti presenti"), 1);
    const auto orders = m.open_orders();
    ASSERT_EQ(orders.size(), 2u);
    EXPECT_EQ(orders[0].order_list_id, orders[1].order_list_id);
    run_for(30);  // the guard finds the pair whole
    EXPECT_EQ(m.open_orders().size(), 2u);
    EXPECT_THAT(m.refused(), IsEmpty());

    // At the stop-loss the position closes once, and nothing is left open.
    m.set_price(StrictMarket::text(orders[0].stop_price));
    run_for(6);
    EXPECT_EQ(m.base().borrowed, 0);
    EXPECT_EQ(m.quote().borrowed, 0);
    EXPECT_LT(m.base().free, units("0.001"));
    EXPECT_EQ(trader().get_ui_state().position, "flat");
  }
}

// ---------------------------------------------------------------- a short after a leg filled in part

TEST_F(StrictTradeTest, APositionWhoseTakeProfitFilledInPartGetsAStopLossForWhatItHoldsOrOwesNowAndEndsFlat) {
  struct Case {
    const char* name;
    StrictMarketSetup setup;
    const char* signal;
    const char* take_profit;  ///< its price, and how much of it fills
    const char* fills;
    const char* price_after;
    const char* side;
    const char* qty;  ///< of the pair that protects what is left
  };
  const Case cases[] = {
      // 0.01 of 0.01622 sold; 0.00622376 held, floored to the step.
      {"a long", flat_account(), "buy", "62214.32", "0.01", "61800", "SELL", "0.00622"},
      // 40 % of 0.4985 bought, 0.1992006 of it repaying: 0.2982994 owed now, its
      // cover 0.2982994 x 1.001 / 0.999 = 0.29889..., up to 0.2989 (not the first
      // 0.4985, which would leave a long of 0.2 that no signal asked for).
      {"a short", short_account(), "sell", "60254.82", "0.1994", "60800", "BUY", "0.2989"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = market(c.setup);
    arm();
    signal(c.signal);
    ASSERT_EQ(m.open_orders().size(), 2u);

    // The exchange cancels the stop-loss leg at the take-profit's first fill.
    m.set_price(c.take_profit, c.fills);
    m.set_price(c.price_after);
    run_for(15);

    EXPECT_EQ(count(kSlMissing), 1);
    const auto orders = m.open_orders();
    ASSERT_EQ(orders.size(), 2u);
    for (const auto& order : orders) {
      EXPECT_EQ(order.side, c.side);
      EXPECT_EQ(order.qty, units(c.qty));
      EXPECT_EQ(order.order_list_id, orders[0].order_list_id);
    }
    EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
    EXPECT_TRUE(trader().get_ui_state().have_tp);
    EXPECT_THAT(m.refused(), IsEmpty());
    EXPECT_THAT(failures(), IsEmpty());

    // It holds: at the stop-loss the position is gone, with nothing left over.
    m.set_price(StrictMarket::text(orders[0].stop_price));
    run_for(6);
    expect_closed_clean(m);
  }
}

TEST_F(StrictTradeTest, AShortWhoseStopLossFilledInPartGetsNoTakeProfitBesideItAndEndsFlat) {
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  ASSERT_EQ(m.open_orders().size(), 2u);

  // The stop-loss leg triggers and fills 0.2; the exchange cancels the take-profit.
  // What is left of it rests as a buy at its limit, with the price still there.
  m.set_price("61724.45", "0.2");
  run_for(60);

  EXPECT_EQ(count(kTpMissing), 0);
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
  EXPECT_EQ(orders[0].executed, units("0.2"));
  EXPECT_THAT(m.refused(), IsEmpty());

  m.set_price("61724.45");
  run_for(6);
  expect_closed_clean(m);
}

TEST_F(StrictTradeTest, AShortsInterestLeftAfterItsStopLossIsProtectedForWhatItOwes) {
  // Interest beyond the cover's margin: the stop-loss's buy does not repay it all.
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  run_for(10);
  m.accrue_interest("BTC", "0.0012");
  m.set_price("61724.45");  // the stop-loss brings 0.4980015; 0.0006985 BTC is still owed
  ASSERT_EQ(m.base().interest + m.base().borrowed, units("0.0006985"));
  m.set_price("61500");
  run_for(15);

  // Its cover, 0.0006985 x 1.001 / 0.999 up to the step: 0.0007, not the first 0.4985.
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& order : orders) EXPECT_EQ(order.qty, units("0.0007"));
  // (The monitor's repayment of the residual debt, without the base to pay it, is.)
  for (const auto& refusal : m.refused()) EXPECT_THAT(refusal, Not(HasSubstr("/sapi/v1/margin/order"))) << refusal;

  m.set_price("61724.45");
  run_for(6);
  expect_closed_clean(m);
}

TEST_F(StrictTradeTest, WithoutAutoRepayAShortsStopLossFillsOnceAndNoBuyFollows) {
  settings["auto_repay"] = false;
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  ASSERT_EQ(m.open_orders().size(), 2u);

  // The buy repays nothing: the base is held against the debt, which the account
  // still shows.
  m.set_price("61724.45");
  ASSERT_THAT(m.open_orders(), IsEmpty());
  const StrictAsset held = m.base();
  ASSERT_GT(held.borrowed, 0);
  tls_fake.clear();
  run_for(60);

  EXPECT_EQ(orders_sent(), 0);
  EXPECT_THAT(m.open_orders(), IsEmpty());
  EXPECT_EQ(m.base().free, held.free);
  EXPECT_EQ(m.base().borrowed, held.borrowed);
}

// ---------------------------------------------------------------- a stop-loss the exchange refuses

TEST_F(StrictTradeTest, AStopLossThatCannotStandIsNotSentAgainInAMinuteAndItsReasonIsSaidOnce) {
  struct Case {
    const char* name;
    StrictMarketSetup setup;
    const char* signal;
    std::function<void(StrictMarket&)> after_open;
    std::string reason;  ///< the start of the line that says why
  };
  StrictMarketSetup no_quote = short_account();
  no_quote.quote_free = "0";  // the sale's quote pays for the take-profit buy, not the stop-loss's
  const Case cases[] = {
      {"a long below its stop", flat_account(), "buy",
       [](StrictMarket& m) {
         m.set_price("62214.32", "0.005");  // the stop-loss leg goes with the take-profit's fill
         m.set_price("60000");              // below the stop, 60744.69
       },
       "⚠️ SL non piazzato: prezzo 60000.00000000 già oltre lo stop 60744.69000000"},
      {"a short without the quote for its stop-loss", no_quote, "sell", [](StrictMarket&) {},
       "⚠️ SL/TP non piazzati: HTTP 400 /sapi/v1/margin/order -> "
       R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = market(c.setup);
    arm();
    signal(c.signal);
    c.after_open(m);
    const auto resting = m.open_orders();
    ASSERT_EQ(resting.size(), 1u);  // the take-profit
    const size_t refused_before = m.refused().size();
    tls_fake.clear();

    run_for(60);

    EXPECT_LE(m.refused().size() - refused_before, 2u);
    EXPECT_LE(cancels_sent(), 1);
    EXPECT_EQ(count_starting(c.reason), 1);
    EXPECT_EQ(m.open_orders().size(), 1u);  // what rests stays
    EXPECT_EQ(m.open_orders()[0].type, resting[0].type);
  }
}

TEST_F(StrictTradeTest, ALongsStopLossIsPutBackOnceThePriceIsAboveItAgain) {
  StrictMarket& m = market(flat_account());
  arm();
  signal("buy");
  m.set_price("62214.32", "0.005");
  m.set_price("60000");
  run_for(30);
  ASSERT_EQ(m.open_orders().size(), 1u);

  m.set_price("61000");
  run_for(15);

  // 0.01122376 held, floored to 0.01122, under one pair again.
  const auto orders = m.open_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].type, "STOP_LOSS_LIMIT");
  EXPECT_EQ(orders[0].qty, units("0.01122"));
  EXPECT_EQ(orders[0].order_list_id, orders[1].order_list_id);
  EXPECT_THAT(m.refused(), IsEmpty());
}

// ---------------------------------------------------------------- below the least

TEST_F(StrictTradeTest, APositionClosedBetweenTheMonitorsReadAndTheGuardsGetsNoOrder) {
  struct Case {
    const char* name;
    StrictMarketSetup setup;
    const char* signal;
    std::function<void(BinanceMarginClient&)> close;
    const char* pos;
    double borrowed_base;  ///< as the monitor read them before the close
    double free_base;
  };
  const Case cases[] = {
      {"a long", flat_account(), "buy",
       [](BinanceMarginClient& cli) { cli.close_long_sell("BTCUSDC", 0.01622, true, true); }, "long", 0.0,
       0.01622376},
      {"a short", short_account(), "sell",
       [](BinanceMarginClient& cli) { cli.close_short_buy("BTCUSDC", 0.4985, true, true); }, "short", 0.4975, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = market(c.setup);
    trade(c.signal);
    BinanceMarginClient cli = client();
    cli.cancel_open_orders("BTCUSDC", true);
    c.close(cli);
    ASSERT_EQ(m.base().borrowed + m.quote().borrowed, 0);
    const size_t refused_before = m.refused().size();
    tls_fake.clear();
    clear_log();

    for (int i = 0; i < 3; ++i) {
      Access::guard(trader(), clock.epoch_seconds(), "BTCUSDC", true, true, 0.008, 0.016, cli, 61234.567, c.pos,
                    c.borrowed_base, c.free_base);
      clock.advance(12s);
    }

    EXPECT_EQ(orders_sent(), 0);
    EXPECT_EQ(m.refused().size(), refused_before);
    EXPECT_EQ(count_starting("⚠️ SL/TP non piazzati: qty=0.00000000 sotto il minimo del pair"), 1);
  }
}

}  // namespace
}  // namespace korvex::testing
