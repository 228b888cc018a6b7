// The engine's own position wherever it stands, against the fake exchange in its
// strict mode: a long bought with the account's own funds (it owes nothing and reads
// flat), an opening whose answer was lost, a program started again while its long is
// held, a cross account shared with another position, what the panel shows of the
// protective orders, and the exchange's pause after too many requests. The engine runs
// pass by pass on its manual clock.

#include "strict_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

class StrictOwnPositionTest : public StrictTradeTest {
 protected:
  bool marks_on() {
    const UiState ui = trader().get_ui_state();
    return ui.have_sl && ui.have_tp;
  }
  bool marks_off() {
    const UiState ui = trader().get_ui_state();
    return !ui.have_sl && !ui.have_tp;
  }
};

// ---------------------------------------------------------------- a long bought with own funds

TEST_F(StrictOwnPositionTest, ALongBoughtWithOwnFundsIsGuardedWhileItsBaseIsHeld) {
  struct Case {
    const char* name;
    std::function<void(StrictMarket&)> before_buy;  ///< what the market does to the opening
    std::function<void(StrictMarket&)> after_buy;   ///< and then, before the guard looks
    int within;                                     ///< seconds for the stop-loss to rest
    const char* held;                               ///< what it protects
  };
  const Case cases[] = {
      // The price runs past the stop right after the fill: the pair and the single
      // stop-loss are refused, the take-profit rests; then the price is back.
      {"a wick past the stop",
       [](StrictMarket& m) { m.move_price_after("POST", kOrderPath, "39600"); },
       [](StrictMarket& m) {
         ASSERT_FALSE(resting_stop(m).has_value());
         m.set_price("39900");
       },
       12, "0.02484"},
      // 40 % of the take-profit fills, which cancels the stop-loss leg; the price
      // falls back under the take-profit.
      {"a take-profit filled in part", [](StrictMarket&) {},
       [](StrictMarket& m) {
         m.set_price("40640", "0.00993");
         ASSERT_FALSE(resting_stop(m).has_value());
         m.set_price("40300");
       },
       45, "0.01491"},
      // The exchange executes the opening and the connection closes before its answer.
      {"the opening's answer lost",
       [](StrictMarket& m) { m.answer_next_with("POST", kOrderPath, CannedReply{.hang_up_silently = true}); },
       [](StrictMarket& m) { ASSERT_THAT(m.open_orders(), IsEmpty()); }, 20, "0.02484"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["auto_borrow"] = false;
    StrictMarket& m = market(own_funds_account());
    arm();
    c.before_buy(m);
    signal("buy");
    ASSERT_EQ(m.quote().borrowed, 0);
    ASSERT_GT(m.base().free + m.base().locked, units("0.0248"));
    c.after_buy(m);
    if (::testing::Test::HasFatalFailure()) return;

    run_for(c.within);

    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log()) << ::testing::PrintToString(m.refused());
    EXPECT_EQ(stop->side, "SELL");
    EXPECT_EQ(stop->stop_price, units("39680"));
    EXPECT_EQ(stop->qty, units(c.held));
    EXPECT_EQ(stop->qty, base_held_on_step(m));
    // The guard's next run sees it; the panel still reads the position by its debt.
    run_for(12);
    EXPECT_TRUE(marks_on());
    EXPECT_EQ(trader().get_ui_state().position, "flat");

    // It holds: through the stop the base is sold, and the long is gone with it.
    m.set_price("39680");
    run_for(3);
    EXPECT_LT(m.base().free + m.base().locked, units("0.00001"));
    EXPECT_THAT(m.open_orders(), IsEmpty());
    EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
    EXPECT_TRUE(marks_off());
  }
}

TEST_F(StrictOwnPositionTest, ALongBoughtWithOwnFundsIsNotProtectedBeyondWhatItBought) {
  // Base of the user's own beside the engine's long: the stop-loss sells only what the
  // engine bought.
  settings["auto_borrow"] = false;
  StrictMarketSetup setup = own_funds_account();
  setup.base_free = "0.5";
  StrictMarket& m = market(setup);
  arm();
  m.move_price_after("POST", kOrderPath, "39600");  // the stop-loss refused, as in a wick
  signal("buy");
  ASSERT_FALSE(resting_stop(m).has_value());
  m.set_price("39900");
  run_for(12);
  const auto stop = resting_stop(m);
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->qty, units("0.02484"));
}

// ---------------------------------------------------------------- the record of an opening

TEST_F(StrictOwnPositionTest, AnOpeningWhoseAnswerWasLostIsProtectedFromItsOwnTradesPrice) {
  // A long closed by one of its protective orders; within a second a "buy" at another
  // price fills and its answer is lost. The guard protects the new long from the
  // price that trade read, not from the closed long's entry.
  struct Case {
    const char* name;
    const char* close_at;  ///< where the first long's protective order fills
    const char* buy_at;
    const char* stop;      ///< 0.8 % under `buy_at`
  };
  const Case cases[] = {
      {"after its stop-loss, lower", "39680", "39600", "39283.20"},
      {"after its take-profit, higher", "40640", "40700", "40374.40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarketSetup setup = own_funds_account("100");
    setup.max_quote = "900";
    StrictMarket& m = market(setup);
    arm();
    signal("buy");
    ASSERT_GT(m.quote().borrowed, 0);
    ASSERT_THAT(m.open_orders(), SizeIs(2));

    m.set_price(c.close_at);
    ASSERT_THAT(m.open_orders(), IsEmpty());
    ASSERT_EQ(m.quote().borrowed + m.quote().interest, 0);
    m.set_price(c.buy_at);
    m.answer_next_with("POST", kOrderPath, CannedReply{.hang_up_silently = true});
    clock.advance(1s);  // the monitor, due 3 s after the first signal, has not seen the close
    signal("buy");
    ASSERT_TRUE(logged("❌ OPEN FAIL: "));
    ASSERT_GT(m.quote().borrowed, 0);  // the exchange did open it

    run_for(20);

    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
    EXPECT_EQ(stop->stop_price, units(c.stop));
    EXPECT_EQ(stop->qty, base_held_on_step(m));
    EXPECT_EQ(count_starting("⚠️ SL non piazzato"), 0);
  }
}

TEST_F(StrictOwnPositionTest, ARefusedOpeningLeavesNoRecordOfIt) {
  // Refused for a balance: nothing was opened, and nothing is guarded as a long.
  settings["auto_borrow"] = false;
  StrictMarket& m = market(own_funds_account());
  m.refuse_next("POST", kOrderPath, "MARKET",
                CannedReply{400, R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"});
  arm();
  signal("buy");
  EXPECT_TRUE(logged("❌ OPEN FAIL: "));
  EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
  tls_fake.clear();
  run_for(15);
  EXPECT_EQ(orders_sent(), 0);
  EXPECT_EQ(cancels_sent(), 0);
}

// ---------------------------------------------------------------- a restart

TEST_F(StrictOwnPositionTest, ABuyAfterARestartKeepsTheLongUnderItsProtectiveSellWhole) {
  struct Case {
    const char* name;
    bool remove_orders;  ///< the user cancelled the long's orders before the restart
    std::optional<CannedReply> open_orders;  ///< the restarted trade's read of them
    const char* line;                        ///< the trade's last line begins so
    bool sends;                              ///< it cancels and sends orders
  };
  const Case cases[] = {
      {"under its OCO", false, std::nullopt, "✅ BUY ignorato: già LONG (BTC 0.12424000 in portafoglio, senza debito).",
       false},
      {"the open orders unread", false, CannedReply{503, "busy", "text/plain"},
       "❌ Trade: read open orders fail ", false},
      {"no order under it: traded as before", true, std::nullopt, "🛡️🎯 OCO SL/TP: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    settings["auto_borrow"] = false;
    StrictMarket& m = market(own_funds_account("5000"));
    arm();
    signal("buy");
    ASSERT_THAT(m.open_orders(), SizeIs(2));
    if (c.remove_orders) client().cancel_open_orders("BTCUSDC", true);
    const auto placed = m.open_orders();

    // The program started again on the same settings: no record of its last opening.
    fresh_engine();
    arm();
    run_for(15);
    tls_fake.clear();
    if (c.open_orders) tls_fake.queue("GET", "/sapi/v1/margin/openOrders", *c.open_orders);
    signal("buy");

    EXPECT_THAT(log().back(), StartsWith(c.line)) << ::testing::PrintToString(log());
    if (!c.sends) {
      expect_left_in_place(m, placed);
    } else {
      EXPECT_GT(cancels_sent(), 0);
      EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
    }
    EXPECT_THAT(m.refused(), IsEmpty());
  }
}

// ---------------------------------------------------------------- a trade that sends nothing

TEST_F(StrictOwnPositionTest, ASellOnACrossAccountThatReadsLongWithNothingToSellCancelsNothing) {
  // The engine's short with its BUY OCO; then another position on the same cross
  // account borrows 500 USDC, and the account reads long by that quote debt.
  settings["margin_mode"] = "cross";
  StrictMarket& m = market(short_account());
  arm();
  signal("sell");
  const auto placed = m.open_orders();
  ASSERT_THAT(placed, SizeIs(2));
  ASSERT_EQ(placed[0].side, "BUY");
  (void)client().borrow_repay("USDC", "500", "BORROW", false, "BTCUSDC");
  run_for(3);
  tls_fake.clear();

  clock.advance(1s);
  signal("sell");

  EXPECT_EQ(log().back(), "⚠️ Non flat dopo close (pos=long) — stop.");
  expect_left_in_place(m, placed);
  // Nor does the guard, which finds no base to protect as a long.
  run_for(30);
  expect_left_in_place(m, placed);
}

// ---------------------------------------------------------------- the panel's marks

TEST_F(StrictOwnPositionTest, TheMarksShowWhatTheGuardLastSawAndGoOffWithTheOrders) {
  StrictMarketSetup setup = flat_account();
  setup.max_base = "0.002";  // a short its quote can cover
  StrictMarket& m = market(setup);
  arm();
  signal("buy");
  run_for(12);
  ASSERT_TRUE(marks_on());

  // The reversal cancels the long's orders: off until the guard sees the short's.
  clock.advance(1s);
  signal("sell");
  ASSERT_THAT(m.open_orders(), SizeIs(2)) << ::testing::PrintToString(log());
  EXPECT_TRUE(marks_off());
  run_for(12);
  EXPECT_TRUE(marks_on());

  // The short's stop-loss closes it: off, and they stay off.
  m.set_price(StrictMarket::text(resting_stop(m)->stop_price));
  run_for(30);
  expect_closed_clean(m);
  EXPECT_TRUE(marks_off());
}

// ---------------------------------------------------------------- the exchange's rate limit

TEST_F(StrictOwnPositionTest, NothingIsSentToTheExchangeUntilThePauseItAskedForIsOver) {
  struct Case {
    int status;
    int seconds;  ///< the Retry-After of the first answer
    const char* begins;
  };
  const Case cases[] = {
      {429, 30, "⚠️ Exchange HTTP 429: pausa fino a "},
      {418, 120, "⚠️ Exchange HTTP 418 (IP bannato): pausa fino a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fresh_engine();
    StrictMarket& m = market(flat_account());
    arm();
    signal("buy");
    run_for(12);
    const auto placed = m.open_orders();
    ASSERT_THAT(placed, SizeIs(2));
    tls_fake.limit_requests(c.status, c.seconds, clock);
    tls_fake.clear();
    clear_log();

    // The monitor's next pass meets the limit; then nothing goes out, a signal's trade
    // included, which says why it failed.
    run_for(c.seconds / 2);
    signal("sell");
    run_for(c.seconds / 2 - 2);
    EXPECT_EQ(tls_fake.requests().size(), 1u) << ::testing::PrintToString(tls_fake.calls());
    EXPECT_EQ(count_starting(c.begins), 1);
    EXPECT_TRUE(logged("❌ Trade: ticker fail exchange in pausa fino a "));
    EXPECT_EQ(count_starting("⚠️ Time sync FAIL"), 0);

    // Then the monitor's next pass goes out, and its first success says so.
    run_for(4);
    EXPECT_GT(tls_fake.requests().size(), 1u);
    EXPECT_EQ(tls_fake.limited_requests(), 1);
    EXPECT_EQ(count("✅ Exchange: richieste riprese dopo la pausa."), 1);
    EXPECT_EQ(count_starting(c.begins), 1);
    EXPECT_EQ(trader().get_ui_state().position, "long");
    EXPECT_THAT(m.open_orders(), SizeIs(2));
  }
}

}  // namespace
}  // namespace korvex::testing
