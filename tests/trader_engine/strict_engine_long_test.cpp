// The engine's long is the base it bought, against the fake exchange in its strict
// mode: base the account held before the opening (the user's own coins, what a short's
// cover left) is never protected as that long; the engine's own close ends the record
// of the position and a refusal puts it back; a monitor pass that cannot tell counts
// nothing closed; and a protective order kept from the exchange by its pause goes out
// when the pause ends. The engine runs pass by pass on its manual clock.

#include "strict_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace korvex::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;


using StrictEngineLongTest = StrictTradeTest;

// ---------------------------------------------------------------- a borrowed long closed by its own order

TEST_F(StrictEngineLongTest, ALongClosedByItsProtectiveOrderReadsClosedWhateverBaseStays) {
  struct Case {
    const char* name;
    std::function<StrictMarket&()> open;  ///< the market, with the borrowed long open on it
    std::function<void(StrictMarket&)> close;  ///< its protective order fills
  };
  const Case cases[] = {
      // 0.05 BTC of the user's own on a cross account; the long closed by its take-profit.
      {"the user's coins beside it, cross",
       [&]() -> StrictMarket& {
         settings["margin_mode"] = "cross";
         StrictMarketSetup setup = flat_account();
         setup.price = "40000";
         setup.base_free = "0.05";
         StrictMarket& m = market(setup);
         arm();
         signal("buy");
         return m;
       },
       [](StrictMarket& m) { m.set_price("40640"); }},
      // A short of 0.4975 BTC reversed into a long; the cover bought 0.0005015 BTC over
      // its debt. The long closed by its stop-loss.
      {"a short's cover left behind, isolated",
       [&]() -> StrictMarket& {
         StrictMarket& m = market(short_account());
         arm();
         signal("sell");
         run_for(3);
         signal("buy");
         EXPECT_THAT(log(), Contains(StartsWith("✅ CLOSE SHORT OK")));
         return m;
       },
       [](StrictMarket& m) { m.set_price(StrictMarket::text(resting_stop(m)->stop_price)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["margin_mode"] = "isolated";
    StrictMarket& m = c.open();
    ASSERT_GT(m.quote().borrowed, 0);
    ASSERT_THAT(m.open_orders(), SizeIs(2));
    run_for(3);
    ASSERT_EQ(trader().get_ui_state().position, "long");

    c.close(m);
    ASSERT_THAT(m.open_orders(), IsEmpty());
    ASSERT_EQ(m.quote().borrowed + m.quote().interest, 0);
    const Units theirs = held(m);
    ASSERT_GE(theirs, units("0.0005"));  // worth an order

    run_for(3);
    EXPECT_EQ(count(kCloseLine), 1) << ::testing::PrintToString(log());
    EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
    expect_base_left_alone(m, 30);
    expect_next_buy_opens(m, theirs);
  }
}

TEST_F(StrictEngineLongTest, AReversalCutAfterItsCloseLeavesNoRecordOfTheClosedLong) {
  // A long of 25,000 USDC; the "sell" closes 99.9 % of it and is accepted, and then the
  // trade's re-check of the account fails. What the close keeps (0.00041378 BTC, about
  // 25 USDC) is not the engine's long.
  struct Case {
    const char* name;
    std::function<void()> after_close;  ///< on the fake, once the close is carried out
    const char* line;                   ///< the trade's last line begins so
    int limited;                        ///< requests that met the exchange's limit
  };
  const Case cases[] = {
      {"the re-check answered 503",
       [&] { tls_fake.queue("GET", kIsolatedAccountPath, CannedReply{503, "busy", "text/plain"}); },
       "❌ Recheck fail: HTTP 503 ", 0},
      {"the re-check answered 429", [&] { tls_fake.limit_requests(429, 5, clock); }, "❌ Recheck fail: HTTP 429 ",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarketSetup setup;
    setup.quote_free = "5000";
    setup.max_quote = "20000";
    StrictMarket& m = market(setup);
    arm();
    signal("buy");
    ASSERT_THAT(m.open_orders(), SizeIs(2));
    run_for(3);

    m.after_next("POST", kOrderPath, c.after_close);
    clock.advance(1s);
    signal("sell");
    ASSERT_THAT(log(), Contains(StartsWith("✅ CLOSE LONG OK")));
    EXPECT_THAT(log().back(), StartsWith(c.line)) << ::testing::PrintToString(log());
    ASSERT_EQ(m.quote().borrowed + m.quote().interest, 0);
    const Units theirs = held(m);
    ASSERT_EQ(theirs, units("0.00041378"));

    expect_base_left_alone(m, 30);
    EXPECT_EQ(tls_fake.limited_requests(), c.limited);
    expect_next_buy_opens(m, theirs);
  }
}

TEST_F(StrictEngineLongTest, DustHeldBeforeTheOpeningIsSoldWithTheLong) {
  // 0.0001 BTC (4 USDC) held before, too little for an order: the long's stop-loss sells
  // it too, and nothing is left behind.
  settings["auto_borrow"] = false;
  StrictMarketSetup setup;
  setup.price = "40000";
  setup.quote_free = "1000";
  setup.base_free = "0.0001";
  StrictMarket& m = market(setup);
  arm();
  signal("buy");
  const auto stop = resting_stop(m);
  ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
  EXPECT_EQ(stop->qty, units("0.02494"));  // 0.0001 + 0.02484513 bought
  EXPECT_EQ(stop->qty, base_held_on_step(m));

  m.set_price("39680");
  run_for(3);
  EXPECT_LT(held(m), units("0.00001"));
  EXPECT_EQ(count(kCloseLine), 0);  // it owed nothing: the panel read it flat throughout
  EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
}

// ---------------------------------------------------------------- an opening the exchange never executed

TEST_F(StrictEngineLongTest, ABuyWhoseAnswerWasLostIsGuardedOnlyForWhatItBought) {
  // 0.5 BTC of the user's own. The buy's answer is lost: when the exchange never
  // executed it, the user's coins are left alone and the next "buy" opens; when it
  // did, what it bought is protected, and only that.
  struct Case {
    const char* name;
    bool auto_borrow;
    bool executed;
    CannedReply answer;
  };
  const CannedReply busy{503, "busy", "text/plain"};
  const CannedReply hang_up{.hang_up_silently = true};
  const Case cases[] = {
      {"503, not executed, auto-borrow", true, false, busy},
      {"503, not executed, own funds", false, false, busy},
      {"connection closed, not executed, auto-borrow", true, false, hang_up},
      {"connection closed, not executed, own funds", false, false, hang_up},
      {"503, executed, auto-borrow", true, true, busy},
      {"connection closed, executed, own funds", false, true, hang_up},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["auto_borrow"] = c.auto_borrow;
    StrictMarketSetup setup;
    setup.price = "40000";
    setup.quote_free = "1000";
    setup.base_free = "0.5";
    StrictMarket& m = market(setup);
    arm();
    if (c.executed) {
      m.answer_next_with("POST", kOrderPath, c.answer);
    } else {
      tls_fake.queue("POST", kOrderPath, c.answer);
    }
    signal("buy");
    ASSERT_TRUE(logged("❌ OPEN FAIL: ")) << ::testing::PrintToString(log());

    if (!c.executed) {
      ASSERT_EQ(held(m), units("0.5"));
      expect_base_left_alone(m, 30);
      EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
      expect_next_buy_opens(m, units("0.5"));
      continue;
    }
    ASSERT_GT(held(m), units("0.52"));
    run_for(20);
    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
    const Units bought = held(m) - units("0.5");
    EXPECT_EQ(stop->qty, bought - bought % units("0.00001"));
  }
}

// ---------------------------------------------------------------- a refusal puts the record back

TEST_F(StrictEngineLongTest, AnOwnFundsLongWhoseSellIsRefusedIsProtectedAgain) {
  // Auto-borrow on with nothing to borrow in quote: the "buy" spends the account's own
  // 1,000 USDC and reads flat. The "sell" cancels its OCO and is refused.
  StrictMarketSetup setup;
  setup.price = "40000";
  setup.quote_free = "1000";
  setup.max_quote = "0";
  StrictMarket& m = market(setup);
  arm();
  signal("buy");
  ASSERT_EQ(m.quote().borrowed, 0);
  ASSERT_THAT(m.open_orders(), SizeIs(2));
  run_for(12);

  m.refuse_next("POST", kOrderPath, "MARKET",
                CannedReply{400, R"({"code":-3045,"msg":"The system does not have enough asset now."})"});
  clock.advance(1s);
  signal("sell");
  ASSERT_THAT(log().back(), StartsWith("❌ OPEN FAIL: ")) << ::testing::PrintToString(log());
  ASSERT_THAT(m.open_orders(), IsEmpty());
  EXPECT_EQ(Access::last_entry(trader()).side, "buy");

  run_for(15);  // the guard's next run
  const auto stop = resting_stop(m);
  ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
  EXPECT_EQ(stop->qty, base_held_on_step(m));
  EXPECT_EQ(stop->stop_price, units("39680"));
}

// ---------------------------------------------------------------- a pass that cannot tell

TEST_F(StrictEngineLongTest, AMonitorPassWithoutAPriceDoesNotCloseTheOwnFundsLongAShortWasReversedInto) {
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  run_for(3);
  ASSERT_EQ(trader().get_ui_state().position, "short");

  settings["auto_borrow"] = false;
  clock.advance(1s);
  signal("buy");
  ASSERT_EQ(m.quote().borrowed + m.base().borrowed, 0);
  const auto placed = m.open_orders();
  ASSERT_THAT(placed, SizeIs(2));
  ASSERT_EQ(placed[0].side, "SELL");

  // The monitor's next price read fails; the one after it does not.
  tls_fake.clear();
  tls_fake.queue("GET", "/api/v3/ticker/price", CannedReply{503, "busy", "text/plain"});
  run_for(30);
  EXPECT_EQ(cancels_sent(), 0);
  EXPECT_EQ(orders_sent(), 0);
  EXPECT_THAT(m.open_orders(), SizeIs(2));
  EXPECT_THAT(log(), Not(Contains(StartsWith("✅ POS CHIUSA"))));
  EXPECT_EQ(Access::last_entry(trader()).side, "buy");
  EXPECT_NE(trader().get_ui_state().last_action, "CLOSE (BG)");
}

// ---------------------------------------------------------------- the exchange's pause

TEST_F(StrictEngineLongTest, AStopLossKeptFromTheExchangeByItsPauseRestsWhenThePauseEnds) {
  // The opening's OCO meets the exchange's limit (429, Retry-After 10): the single
  // stop-loss and take-profit after it cannot go out.
  StrictMarket& m = market(flat_account());
  m.limit_from_next("POST", kOcoPath, "", 429, 10, clock);
  arm();
  signal("buy");
  ASSERT_GT(m.quote().borrowed, 0);
  ASSERT_THAT(m.open_orders(), IsEmpty());
  ASSERT_THAT(log(), Contains(StartsWith("⚠️ Exchange HTTP 429: pausa fino a ")));

  run_for(10 + 15);  // the pause, then at most 15 s

  const auto stop = resting_stop(m);
  ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
  EXPECT_EQ(stop->qty, base_held_on_step(m));
  EXPECT_EQ(tls_fake.limited_requests(), 1);  // nothing was sent during the pause
}

// ---------------------------------------------------------------- a take-profit that repaid the debt

TEST_F(StrictEngineLongTest, ABorrowedLongsTakeProfitThatRepaidTheDebtLeavesItsRestProtected) {
  // 994 USDC bought with 894 borrowed; 0.0145 of the 0.01622 BTC of the take-profit
  // fills, which repays the whole debt and cancels the stop-loss leg.
  StrictMarket& m = market(flat_account());
  arm();
  signal("buy");
  run_for(3);
  const auto stop = resting_stop(m);
  ASSERT_TRUE(stop.has_value());
  m.set_price("62214.32", "0.0145");
  ASSERT_EQ(m.quote().borrowed + m.quote().interest, 0);
  ASSERT_FALSE(resting_stop(m).has_value());
  m.set_price("62000");

  run_for(15);
  const auto rest = resting_stop(m);
  ASSERT_TRUE(rest.has_value()) << ::testing::PrintToString(log());
  EXPECT_EQ(rest->qty, units("0.00172"));
  EXPECT_EQ(rest->qty, base_held_on_step(m));
  EXPECT_EQ(rest->stop_price, stop->stop_price);
  EXPECT_EQ(count(kCloseLine), 0);
}

}  // namespace
}  // namespace korvex::testing
