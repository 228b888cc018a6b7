// Orders whose answer was lost (a 503, a connection closed after the request went out),
// against the fake exchange in its strict mode: the engine's record of its position
// changes only once the account shows what the order did. A close that did not go
// through keeps its position's record and its stop-loss from the entry; one that did
// ends it; a "sell" that did not go through leaves the long it was meant to sell
// guarded; and a reading that cannot tell leaves the order unsettled until one can.
// The engine runs pass by pass on its manual clock.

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

const std::string kTickerPath = "/api/v3/ticker/price";
const CannedReply kBusy{503, "busy", "text/plain"};
const CannedReply kHangUp{.hang_up_silently = true};

using StrictLostAnswerTest = StrictTradeTest;

/// A long of 1,000 USDC at 40,000, 900 of it borrowed: 0.02484513 BTC held after the
/// commission, its stop-loss at 39,680 and its take-profit at 40,640. With `theirs`,
/// the user's own BTC beside it on a cross account.
StrictMarketSetup borrowed_long_account(const char* theirs = "0") {
  StrictMarketSetup s = own_funds_account("100");
  s.base_free = theirs;
  return s;
}

/// The same long bought with 1,000 USDC of the account's own: it owes nothing and
/// reads flat, with Auto Borrow on too (there is no quote to borrow).
StrictMarketSetup own_funds_long_account() {
  StrictMarketSetup s = own_funds_account();
  s.max_quote = "0";
  return s;
}

// ---------------------------------------------------------------- a close that did not go through

TEST_F(StrictLostAnswerTest, ALongsCloseThatDidNotGoThroughKeepsItsRecordAndItsStopFromTheEntry) {
  // The price falls to 39,900 and a "sell" comes. Its close is lost or ends with
  // nothing or part of it executed: the long stands, its orders cancelled by the trade.
  // The guard puts its stop-loss back at 39,680 for what the program bought, not from
  // the price of the moment (39,580.80) nor for the user's coins.
  struct Fault {
    const char* name;
    std::function<void(StrictMarket&)> on_close;
    const char* line;  ///< the trade's last line begins so
  };
  const Fault faults[] = {
      {"answered 503", [&](StrictMarket&) { tls_fake.queue("POST", kOrderPath, kBusy); }, "❌ Close FAIL: HTTP 503 "},
      {"its connection closed", [&](StrictMarket&) { tls_fake.queue("POST", kOrderPath, kHangUp); },
       "❌ Close FAIL: "},
      {"expired with nothing executed", [](StrictMarket& m) { m.expire_next_market_order(); }, "❌ Close FAIL: order "},
      {"executed in part", [](StrictMarket& m) { m.expire_next_market_order("0.01"); },
       "⚠️ Non flat dopo close (pos=long) — stop."},
  };
  struct Account {
    const char* name;
    const char* mode;
    const char* theirs;
  };
  const Account accounts[] = {{"isolated", "isolated", "0"}, {"cross, 0.05 BTC of the user's own", "cross", "0.05"}};
  for (const auto& a : accounts) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(a.name) + ", " + f.name);
      fresh_engine();
      settings["margin_mode"] = a.mode;
      StrictMarket& m = market(borrowed_long_account(a.theirs));
      arm();
      signal("buy");
      ASSERT_THAT(m.open_orders(), SizeIs(2));
      run_for(3);

      m.set_price("39900");
      f.on_close(m);
      clock.advance(1s);
      signal("sell");
      EXPECT_THAT(log().back(), StartsWith(f.line)) << ::testing::PrintToString(log());
      ASSERT_THAT(m.open_orders(), IsEmpty());
      ASSERT_GT(m.quote().borrowed, 0);  // still long
      EXPECT_EQ(Access::last_entry(trader()).side, "buy");

      run_for(15);  // the settling pass, then the guard's next run

      EXPECT_EQ(count(kCloseLine), 0) << ::testing::PrintToString(log());
      EXPECT_FALSE(Access::unsettled(trader(), "BTCUSDC"));
      const auto stop = resting_stop(m);
      ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
      EXPECT_EQ(stop->stop_price, units("39680"));
      const Units mine = held(m) - units(a.theirs);
      EXPECT_EQ(stop->qty, mine - mine % units("0.00001"));
    }
  }
}

TEST_F(StrictLostAnswerTest, AShortsCoverThatDidNotGoThroughKeepsItsStopFromItsEntry) {
  // Sold at 61,234.567; the price rises to 61,500 and a "buy" comes. Its cover never
  // executes: the stop-loss goes back at 61,724.45, not at 61,992.00 from the price of
  // the moment, for what the short owes.
  const CannedReply answers[] = {kBusy, kHangUp};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.hang_up_silently ? "its connection closed" : "answered 503");
    fresh_engine();
    StrictMarket& m = market(short_account());
    arm();
    signal("sell");
    ASSERT_THAT(m.open_orders(), SizeIs(2));
    run_for(3);

    m.set_price("61500");
    tls_fake.queue("POST", kOrderPath, answer);
    clock.advance(1s);
    signal("buy");
    ASSERT_THAT(log().back(), StartsWith("❌ Close FAIL: ")) << ::testing::PrintToString(log());
    ASSERT_THAT(m.open_orders(), IsEmpty());

    run_for(15);

    EXPECT_THAT(log(), Not(Contains(StartsWith("✅ POS CHIUSA"))));
    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
    EXPECT_EQ(stop->side, "BUY");
    EXPECT_EQ(stop->stop_price, units("61724.45"));
    EXPECT_EQ(stop->qty, units("0.4985"));  // as its opening's OCO: nothing was repaid
  }
}

// ---------------------------------------------------------------- a close that went through

TEST_F(StrictLostAnswerTest, ACloseThatWentThroughThoughItsAnswerWasLostEndsTheRecord) {
  // The exchange executes the close and its answer is lost: the 0.1 % it keeps (worth
  // less than an order) is not guarded as the long, and the next "buy" opens, with that
  // remainder counted in its long.
  struct Case {
    const char* name;
    const char* mode;
    const char* theirs;
    CannedReply answer;
  };
  const Case cases[] = {
      {"isolated, answered 503", "isolated", "0", kBusy},
      {"cross with the user's coins, its connection closed", "cross", "0.05", kHangUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["margin_mode"] = c.mode;
    StrictMarket& m = market(borrowed_long_account(c.theirs));
    arm();
    signal("buy");
    run_for(3);

    m.answer_next_with("POST", kOrderPath, c.answer);
    clock.advance(1s);
    signal("sell");
    ASSERT_THAT(log().back(), StartsWith("❌ Close FAIL: ")) << ::testing::PrintToString(log());
    ASSERT_EQ(m.quote().borrowed + m.quote().interest, 0);
    ASSERT_GT(held(m), 0);
    ASSERT_LT(held(m), units("0.0001"));

    expect_base_left_alone(m, 30);
    EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
    EXPECT_FALSE(Access::unsettled(trader(), "BTCUSDC"));
    expect_next_buy_opens(m, 0);
  }
}

// ---------------------------------------------------------------- a "sell" on a long that reads flat

TEST_F(StrictLostAnswerTest, ASellOnALongThatReadsFlatThatDidNotGoThroughLeavesTheLongGuarded) {
  // The long owes nothing, so the "sell" is an opening sell: the trade cancels the
  // long's orders and sends it, and it never executes.
  struct Case {
    const char* name;
    std::function<StrictMarket&()> open;  ///< the market, with the long open on it
  };
  const Case cases[] = {
      {"bought with own funds, Auto Borrow off",
       [&]() -> StrictMarket& {
         settings["auto_borrow"] = false;
         StrictMarket& m = market(own_funds_long_account());
         signal("buy");
         return m;
       }},
      {"bought with own funds, Auto Borrow on",
       [&]() -> StrictMarket& {
         StrictMarket& m = market(own_funds_long_account());
         signal("buy");
         return m;
       }},
      // 0.0145 of its 0.01622 BTC sold by the take-profit, which repaid the whole debt.
      {"what a borrowed long's take-profit left",
       [&]() -> StrictMarket& {
         StrictMarket& m = market(flat_account());
         signal("buy");
         run_for(3);
         m.set_price("62214.32", "0.0145");
         m.set_price("62000");
         run_for(15);
         EXPECT_EQ(resting_stop(m).value_or(StrictOrder{}).qty, units("0.00172"));
         return m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["auto_borrow"] = true;
    arm();
    StrictMarket& m = c.open();
    run_for(3);
    ASSERT_EQ(m.quote().borrowed + m.base().borrowed, 0);
    const auto guarded = resting_stop(m);
    ASSERT_TRUE(guarded.has_value()) << ::testing::PrintToString(log());

    tls_fake.queue("POST", kOrderPath, kBusy);
    clock.advance(1s);
    signal("sell");
    ASSERT_THAT(log().back(), StartsWith("❌ OPEN FAIL: HTTP 503 ")) << ::testing::PrintToString(log());
    ASSERT_THAT(m.open_orders(), IsEmpty());

    run_for(15);

    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
    EXPECT_EQ(stop->stop_price, guarded->stop_price);
    EXPECT_EQ(stop->qty, guarded->qty);
    EXPECT_EQ(stop->qty, base_held_on_step(m));

    tls_fake.clear();
    clock.advance(1s);
    signal("buy");
    EXPECT_THAT(log().back(), StartsWith("✅ BUY ignorato: già LONG (BTC ")) << ::testing::PrintToString(log());
    EXPECT_EQ(cancels_sent(), 0);
    EXPECT_EQ(orders_sent(), 0);
  }
}

TEST_F(StrictLostAnswerTest, ASellThatWentThroughThoughItsAnswerWasLostIsProtectedAsAShort) {
  // An own-funds long with Auto Borrow on: the "sell" sells its base and 0.5 BTC
  // borrowed at 40,000, and its answer is lost.
  StrictMarketSetup setup = own_funds_long_account();
  setup.max_base = "0.5";
  StrictMarket& m = market(setup);
  arm();
  signal("buy");
  run_for(3);

  m.answer_next_with("POST", kOrderPath, kBusy);
  clock.advance(1s);
  signal("sell");
  ASSERT_THAT(log().back(), StartsWith("❌ OPEN FAIL: HTTP 503 ")) << ::testing::PrintToString(log());
  ASSERT_GT(m.base().borrowed, 0);

  run_for(15);

  EXPECT_EQ(Access::last_entry(trader()).side, "sell");
  const auto stop = resting_stop(m);
  ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
  EXPECT_EQ(stop->side, "BUY");
  EXPECT_EQ(stop->stop_price, units("40320"));  // 0.8 % above the trade's price
  EXPECT_GE(stop->qty, m.base().borrowed + m.base().interest - m.base().free);
}

// ---------------------------------------------------------------- a reading that cannot tell

TEST_F(StrictLostAnswerTest, AnOrderStaysUnsettledUntilAReadingOfTheAccountCanTell) {
  // The monitor's next pass cannot read what settles the order; the one after it can.
  struct Case {
    const char* name;
    std::function<StrictMarket&()> lose;  ///< the market, once an order's answer was lost
    std::string unread;                   ///< what the next pass cannot read
  };
  const Case cases[] = {
      {"a close that did not go through, the account unread",
       [&]() -> StrictMarket& {
         StrictMarket& m = market(borrowed_long_account());
         signal("buy");
         run_for(3);
         tls_fake.queue("POST", kOrderPath, kBusy);
         clock.advance(1s);
         signal("sell");
         return m;
       },
       kIsolatedAccountPath},
      {"an own-funds buy that went through, the price unread",
       [&]() -> StrictMarket& {
         settings["auto_borrow"] = false;
         StrictMarket& m = market(own_funds_long_account());
         m.answer_next_with("POST", kOrderPath, kBusy);
         signal("buy");
         return m;
       },
       kTickerPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["auto_borrow"] = true;
    arm();
    StrictMarket& m = c.lose();
    ASSERT_TRUE(logged("❌ ")) << ::testing::PrintToString(log());
    ASSERT_TRUE(Access::unsettled(trader(), "BTCUSDC"));

    tls_fake.queue("GET", c.unread, kBusy);
    tls_fake.clear();
    run_for(3);
    EXPECT_TRUE(Access::unsettled(trader(), "BTCUSDC"));
    EXPECT_EQ(orders_sent(), 0);
    EXPECT_EQ(cancels_sent(), 0);

    run_for(15);
    EXPECT_FALSE(Access::unsettled(trader(), "BTCUSDC"));
    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
    EXPECT_EQ(stop->stop_price, units("39680"));
    EXPECT_EQ(stop->qty, units("0.02484"));
  }
}

TEST_F(StrictLostAnswerTest, ATradeThatComesFirstSettlesTheOrderFromItsFirstReading) {
  // An own-funds buy went through and its answer was lost; a second "buy" comes a
  // second later, before the monitor's next pass: it is already long.
  settings["auto_borrow"] = false;
  StrictMarket& m = market(own_funds_long_account());
  arm();
  m.answer_next_with("POST", kOrderPath, kBusy);
  signal("buy");
  ASSERT_THAT(log().back(), StartsWith("❌ OPEN FAIL: ")) << ::testing::PrintToString(log());
  const Units bought = held(m);
  ASSERT_EQ(bought, units("0.02484513"));

  tls_fake.clear();
  clock.advance(1s);
  signal("buy");
  EXPECT_THAT(log().back(), StartsWith("✅ BUY ignorato: già LONG (BTC 0.02484000")) << ::testing::PrintToString(log());
  EXPECT_EQ(orders_sent(), 0);
  EXPECT_EQ(held(m), bought);
  EXPECT_EQ(Access::last_entry(trader()).side, "buy");
  EXPECT_FALSE(Access::unsettled(trader(), "BTCUSDC"));
}

}  // namespace
}  // namespace korvex::testing
