// The protective-order guard against the fake exchange: which open orders count,
// which orders it places again, with what size and prices, and how often.

#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each constant is a request as fake.calls_without_time() records it, method then path then query,
// so a test can compare the exact sequence of calls. The open-orders read and the cancel share a
// path and query and differ only by method.
const std::string kOpenOrders = "GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
const std::string kFilters = "GET /api/v3/exchangeInfo symbol=BTCUSDC";
const std::string kCancel = "DELETE /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
const std::string kAccount = "GET /sapi/v1/margin/isolated/account symbols=BTCUSDC";
// These log lines are compared whole against log(), so any change to their wording or emoji breaks
// the expectations below.
const std::string kSlLine = "🛡️ SL mancante → riposiziono";
const std::string kTpLine = "🎯 TP mancante → riposiziono";
const std::string kTpLeftOut = "⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato";

// Builds the line logged after an order list is placed. Here the stop-loss price comes first,
// while oco_call takes the take-profit price before the stop-loss, as the long case (tp 102, sl
// 99) shows.
std::string oco_line(const char* sl, const char* tp) {
  return std::string("🛡️🎯 OCO SL/TP: SL=") + sl + " TP=" + tp;
}

// Every default reply succeeds, so each test overrides only the endpoint it studies. Replies stay
// registered across fake.clear(); the loop tests rely on that.
class GuardTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mark_clock_synced();
    fake.on("GET", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
    // The default grid is step 0.001, least quantity 0.001 and tick 0.1, which the quantities and
    // prices in the size tests are derived from.
    fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, exchange_info_reply("0.001", "0.001", "0.1")});
    // Single orders and order lists are accepted by default. A test that wants the fallback to
    // single orders overrides the order-list reply with a 400.
    fake.on("POST", "/sapi/v1/margin/order", CannedReply{200, R"({"orderId":9})"});
    fake.on("POST", "/sapi/v1/margin/order/oco", CannedReply{200, R"({"orderListId":8})"});
    fake.on("DELETE", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
    // After the cancel a long holds 0.5 BTC, none of it locked.
    fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0.5", "0", "0", "40")});
    (void)trader();
  }

  /// One guard run on the watched pair BTCUSDC (isolated, auto-repay) at the clock's
  /// time, stop-loss 1 % and take-profit 2 % unless told otherwise, with a new client
  /// as each monitor pass has.
  void run(const std::string& pos, double price, double borrowed_base, double free_base, double sl_pct = 0.01,
           double tp_pct = 0.02) {
    // A new client is assigned before each run, so nothing a previous run left in the client
    // reaches the next one.
    cli = client();
    // The arguments are: the time, the pair, the isolated and auto-repay flags, the two
    // percentages, the client, the last price, the side of the position, and the base borrowed and
    // held free.
    Access::guard(trader(), clock.epoch_seconds(), "BTCUSDC", true, true, sl_pct, tp_pct, cli, price, pos,
                  borrowed_base, free_base);
  }
  /// The same on a fresh slate: due now, no requests or lines recorded, the pair's
  /// filters not yet kept.
  void fresh_run(const std::string& pos, double price, double borrowed_base, double free_base) {
    // Zeroing guard_next makes the run due whatever the clock reads. Forgetting the filters makes
    // the guard read exchangeInfo again, which is why kFilters appears in the calls expected after
    // each fresh_run.
    Access::guard_next(trader()) = 0.0;
    Access::forget_filters(trader(), "BTCUSDC");
    // Drops recorded calls only; a reply set by open_orders before fresh_run still answers this
    // run.
    fake.clear();
    clear_log();
    run(pos, price, borrowed_base, free_base);
  }
  // Replaces the open-orders reply for every later run until it is replaced again.
  void open_orders(const std::string& reply) {
    fake.on("GET", "/sapi/v1/margin/openOrders", CannedReply{200, reply});
  }

  BinanceMarginClient cli = client();
};

// ---------------------------------------------------------------- which orders count

TEST_F(GuardTest, CountsOnlyOrdersOnTheClosingSide) {
  struct Case {
    const char* name;
    const char* pos;
    const char* orders;
    bool have_sl;
    bool have_tp;
  };
  // Taken together, the cases say an order counts only on the closing side (SELL for a long, BUY
  // for a short), and side and type compare without case. STOP_LOSS and STOP_LOSS_LIMIT are the
  // stop-loss, and TAKE_PROFIT, TAKE_PROFIT_LIMIT, LIMIT and LIMIT_MAKER are the take-profit.
  // MARKET, sideless orders and non-map elements count as neither, and a reply that is not a list
  // leaves both unset.
  const Case cases[] = {
      {"stop-loss limit and limit maker", "long",
       R"([{"side":"SELL","type":"STOP_LOSS_LIMIT"},{"side":"SELL","type":"LIMIT_MAKER"}])", true, true},
      {"a buy stop-loss on a long does not count", "long",
       R"([{"side":"BUY","type":"STOP_LOSS_LIMIT"},{"side":"SELL","type":"TAKE_PROFIT_LIMIT"}])", false, true},
      {"lower-case side and type", "long", R"([{"side":"sell","type":"stop_loss_limit"}])", true, false},
      {"a plain limit is the take-profit", "long", R"([{"side":"SELL","type":"LIMIT"}])", false, true},
      {"stop-loss and take-profit market kinds", "long",
       R"([{"side":"SELL","type":"STOP_LOSS"},{"side":"SELL","type":"TAKE_PROFIT"}])", true, true},
      {"a short is closed by buying", "short",
       R"([{"side":"BUY","type":"STOP_LOSS_LIMIT"},{"side":"BUY","type":"LIMIT"}])", true, true},
      {"sell orders do not protect a short", "short",
       R"([{"side":"SELL","type":"STOP_LOSS_LIMIT"},{"side":"SELL","type":"LIMIT"}])", false, false},
      {"elements that are no maps are skipped", "long",
       R"([1,"x",null,{"side":"SELL","type":"STOP_LOSS_LIMIT"}])", true, false},
      {"an order without a side", "long", R"([{"type":"STOP_LOSS_LIMIT"}])", false, false},
      {"a market order counts as neither", "long", R"([{"side":"SELL","type":"MARKET"}])", false, false},
      {"a reply that is not a list", "long", R"({"code":0})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_orders(c.orders);
    // Each case starts fresh, so the calls checked below are only this case's, and the guard is
    // due regardless of the previous case's run.
    fresh_run(c.pos, 100.0, 0.5, 0.5);
    const UiState ui = trader().get_ui_state();
    EXPECT_EQ(ui.have_sl, c.have_sl);
    EXPECT_EQ(ui.have_tp, c.have_tp);
    // What is missing is put back (the tests below); a stop-loss that is there is
    // neither cancelled nor sent again, nor is a short's take-profit.
    for (const auto& call : fake.calls_without_time()) {
      if (c.have_sl) {
        EXPECT_NE(call, kCancel);
        EXPECT_EQ(call.find("STOP_LOSS"), std::string::npos) << call;
      }
      if (c.have_tp && std::string(c.pos) == "short") {
        EXPECT_EQ(call.find("TAKE_PROFIT"), std::string::npos) << call;
      }
    }
  }
}

// With both kinds found, the guard makes a single read and stops: no filters, no cancel, no
// account read and no log line.
TEST_F(GuardTest, WithBothOrdersOpenItOnlyReadsTheOrders) {
  open_orders(R"([{"side":"SELL","type":"STOP_LOSS_LIMIT"},{"side":"SELL","type":"LIMIT_MAKER"}])");
  run("long", 100.0, 0.0, 0.5);
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders));
  EXPECT_THAT(log(), IsEmpty());
}

// ---------------------------------------------------------------- a long: restored as a whole

TEST_F(GuardTest, ALongWithoutItsStopLossIsCancelledAndProtectedAgainForWhatItHolds) {
  // What is left of a take-profit filled in part: the stop-loss went with its fill.
  // The long bought 0.8 and holds 0.5 after the cancel: the new pair is for 0.5.
  Access::last_entry(trader()) = LastEntry{"BTCUSDC", "buy", 100.05, 0.8};
  open_orders(R"([{"side":"SELL","type":"LIMIT_MAKER","origQty":"0.8","executedQty":"0.3"}])");
  run("long", 101.0, 0.0, 0.5);
  // The quantity is the smaller of what was bought, 0.8, and what is held free after the cancel,
  // 0.5. The prices come from the entry, not the last price 101: 100.05 × 1.02 = 102.051 and
  // 100.05 × 0.99 = 99.0495, floored to the 0.1 tick.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                          oco_call("SELL", "0.50000000", "102.00000000", "99.00000000")));
  // Only the stop-loss line appears because a take-profit was found, even though it too was
  // cancelled and is part of the new pair.
  EXPECT_THAT(log(), ElementsAre(kSlLine, oco_line("99.00000000", "102.00000000")));
  const UiState ui = trader().get_ui_state();
  // The flags keep what the read found before the cancel, so have_tp stays true although the guard
  // cancelled that order.
  EXPECT_FALSE(ui.have_sl);
  EXPECT_TRUE(ui.have_tp);
}

TEST_F(GuardTest, ALongIsProtectedForNoMoreThanItBought) {
  struct Case {
    const char* name;
    const char* account;  ///< after the cancel
    const char* qty;
  };
  // The quantity is the bought 0.4 capped by the base held unlocked, floored to the 0.001 step.
  // For example, 0.3999 gives 0.399, and with 0.1 free and 0.3 locked only 0.1 is sold.
  const Case cases[] = {
      {"more held than bought", R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":"0.9"}}]})", "0.40000000"},
      {"less, floored to the step", R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":"0.3999"}}]})",
       "0.39900000"},
      {"what an order still locks is not sold",
       R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":"0.1","locked":"0.3"}}]})", "0.10000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Access::last_entry(trader()) = LastEntry{"BTCUSDC", "buy", 100.05, 0.4};
    fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, c.account});
    fresh_run("long", 100.05, 0.0, 0.5);
    // Only the placed order is compared; the calls before it match the whole-long test above.
    EXPECT_EQ(fake.calls_without_time().back(), oco_call("SELL", c.qty, "102.00000000", "99.00000000"));
  }
}

TEST_F(GuardTest, WhileALongsStopLossRestsItsMissingTakeProfitIsNotSentAndSaidOnce) {
  // The stop-loss holds the base: a take-profit beside it is a sell the exchange must
  // refuse, run after run.
  open_orders(R"([{"side":"SELL","type":"STOP_LOSS_LIMIT"}])");
  // Five runs 12 s apart, each one due, all finding the same resting stop-loss.
  for (int i = 0; i < 5; ++i) {
    run("long", 100.05, 0.0, 0.5);
    clock.advance(12s);
  }
  // No filters are read and nothing is cancelled, since nothing is placed.
  EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(std::vector<std::string>(5, kOpenOrders)));
  // The warning appears once across the five runs, not once per run.
  EXPECT_THAT(log(), ElementsAre(kTpLeftOut));
  const UiState ui = trader().get_ui_state();
  EXPECT_TRUE(ui.have_sl);
  EXPECT_FALSE(ui.have_tp);
}

TEST_F(GuardTest, AnOrderBelowThePairsLeastIsNotSentAndSaidOncePerPosition) {
  struct Case {
    const char* name;
    std::string filters;
    LastEntry entry;
    std::string line;
  };
  // In the first case, 0.0005 floors to 0 on the 0.001 step. The value checks use the entry
  // 100.05: 0.04 × 100.05 = 4.002 is under 5, and 0.09 × 100.05 = 9.0045 is under 10. Both the
  // NOTIONAL and the MIN_NOTIONAL filter supply the least value.
  const Case cases[] = {
      {"less than a step", exchange_info_reply("0.001", "0.001", "0.1"), {"BTCUSDC", "buy", 100.05, 0.0005},
       "⚠️ SL/TP non piazzati: qty=0.00000000 sotto il minimo del pair (minQty=0.00100000 minNotional=0.00000000)"},
      {"below the least quantity", exchange_info_reply("0.001", "0.01", "0.1"), {"BTCUSDC", "buy", 100.05, 0.005},
       "⚠️ SL/TP non piazzati: qty=0.00500000 sotto il minimo del pair (minQty=0.01000000 minNotional=0.00000000)"},
      {"below the least value",
       R"({"symbols":[{"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"},
                                {"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"},
                                {"filterType":"NOTIONAL","minNotional":"5"}]}]})",
       {"BTCUSDC", "buy", 100.05, 0.04},
       "⚠️ SL/TP non piazzati: qty=0.04000000 sotto il minimo del pair (minQty=0.00100000 minNotional=5.00000000)"},
      {"below the least value, the older filter",
       R"({"symbols":[{"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"},
                                {"filterType":"LOT_SIZE","stepSize":"0.001","minQty":"0.001"},
                                {"filterType":"MIN_NOTIONAL","minNotional":"10"}]}]})",
       {"BTCUSDC", "buy", 100.05, 0.09},
       "⚠️ SL/TP non piazzati: qty=0.09000000 sotto il minimo del pair (minQty=0.00100000 minNotional=10.00000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, c.filters});
    Access::set_last_entry(trader(), c.entry);  // a new position: said anew
    Access::guard_next(trader()) = 0.0;
    Access::forget_filters(trader(), "BTCUSDC");
    fake.clear();
    clear_log();
    // Three due runs on the same position. The warning must not repeat and the filters must not be
    // read again.
    for (int i = 0; i < 3; ++i) {
      run("long", 100.05, 0.0, 0.5);
      clock.advance(12s);
    }
    // Nothing cancelled, nothing sent; the pair's filters are read once and kept.
    EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders, kFilters, kOpenOrders, kOpenOrders));
    // The line prints the floored quantity and both leasts to eight decimals, with 0 where the
    // pair has no least value.
    EXPECT_THAT(log(), ElementsAre(c.line));
  }
}

TEST_F(GuardTest, AStopLossThatCannotBePutBackIsLoggedWithItsReason) {
  struct Case {
    const char* name;
    const char* path;
    const char* method;
    CannedReply reply;
    std::string line;
  };
  const Case cases[] = {
      {"the filters", "/api/v3/exchangeInfo", "GET", CannedReply{503, "busy", "text/plain"},
       "⚠️ SL/TP non piazzati: 503 Server Error: Service Unavailable for url: "},
      {"the account after the cancel", "/sapi/v1/margin/isolated/account", "GET",
       CannedReply{500, R"({"code":-1001,"msg":"Internal error."})"},
       R"(⚠️ SL/TP non piazzati: HTTP 500 /sapi/v1/margin/isolated/account -> {"code":-1001,"msg":"Internal error."})"},
      {"the stop-loss after a refused pair", "/sapi/v1/margin/order", "POST",
       CannedReply{400, R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"},
       R"(⚠️ SL/TP non piazzati: HTTP 400 /sapi/v1/margin/order -> {"code":-2010,"msg":"Account has insufficient balance for requested action."})"},
  };
  // The order list is always refused here, so the third case reaches the single stop-loss the
  // guard sends after a refused pair. The first two cases fail before any order is sent.
  fake.on("POST", "/sapi/v1/margin/order/oco", CannedReply{400, R"({"code":-1013,"msg":"OCO not supported."})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply answers the next matching call only, as the server-error retry test below
    // shows. Later cases therefore get the defaults back.
    fake.queue(c.method, c.path, c.reply);
    fresh_run("long", 100.05, 0.0, 0.5);
    const auto lines = log();
    // Matched as a prefix and anywhere in the log. The filters failure uses a different message
    // form from the other two, one that goes on past "for url: ".
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(c.line, 0) == 0; }),
              lines.end())
        << ::testing::PrintToString(lines);
  }
}

// ---------------------------------------------------------------- size and prices

TEST_F(GuardTest, WithoutLastEntryALongIsProtectedFromItsHoldingAndThePrice) {
  // What it holds, 0.5; 100.05 × 0.99 = 99.0495 and 100.05 × 1.02 = 102.051, both
  // rounded down to the tick of 0.1.
  run("long", 100.05, 0.0, 0.5);
  // With no last entry, the quantity is the 0.5 held and the prices come from the last price.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                          oco_call("SELL", "0.50000000", "102.00000000", "99.00000000")));
  // Both kinds are missing, so both lines precede the order-list line.
  EXPECT_THAT(log(), ElementsAre(kSlLine, kTpLine, oco_line("99.00000000", "102.00000000")));
  const UiState ui = trader().get_ui_state();
  EXPECT_FALSE(ui.have_sl);
  EXPECT_FALSE(ui.have_tp);
}

TEST_F(GuardTest, AShortIsCancelledAndProtectedAgainForWhatItOwesNow) {
  // It first sold 0.5; now it owes 0.31 and holds 0.01 bought without repaying: its
  // buys cover 0.30, 0.3 × 1.001 / 0.999 = 0.3006..., up to the step 0.301, above
  // and below the entry, rounded up.
  Access::last_entry(trader()) = LastEntry{"BTCUSDC", "sell", 200.0, 0.5};
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0.01", "0.31", "100", "0")});
  run("short", 199.0, 0.31, 0.01);
  // For a short, the take-profit lies below the entry, 200 × 0.98 = 196, and the stop-loss above
  // it, 200 × 1.01 = 202. Both already lie on the tick.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                          oco_call("BUY", "0.30100000", "196.00000000", "202.00000000")));
  EXPECT_THAT(log(), ElementsAre(kSlLine, kTpLine, oco_line("202.00000000", "196.00000000")));
}

TEST_F(GuardTest, AShortThatOwesNothingNowGetsNoOrder) {
  // Auto-repay off: a protective buy filled and its base is held against the debt.
  Access::last_entry(trader()) = LastEntry{"BTCUSDC", "sell", 200.0, 0.5};
  // Borrowed 0.5 against 0.5004 held free: nothing is owed, so only the open orders are read and
  // nothing is logged.
  run("short", 199.0, 0.5, 0.5004);
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders));
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(GuardTest, AShortsRestingBuyIsReplacedOnlyWhenItWouldBuyMoreThanItOwesByOverAStep) {
  // Owes 0.3: covered by 0.301. A single take-profit filled in part left a single
  // stop-loss for the whole first cover beside it.
  struct Case {
    const char* name;
    const char* orders;
    bool replaced;
  };
  // What is left of an order is origQty less executedQty. Against the cover of 0.301, a stop-loss
  // left at 0.502 or 0.303 is more than one step over and is replaced, while 0.302, one step over,
  // is kept.
  const Case cases[] = {
      {"a stop-loss for the first cover beside what is left of the take-profit",
       R"([{"side":"BUY","type":"STOP_LOSS_LIMIT","origQty":"0.502","executedQty":"0"},
           {"side":"BUY","type":"TAKE_PROFIT_LIMIT","origQty":"0.502","executedQty":"0.201"}])",
       true},
      {"a stop-loss one step over the cover", R"([{"side":"BUY","type":"STOP_LOSS_LIMIT","origQty":"0.302"}])",
       false},
      {"a stop-loss filled in part to two steps over", R"([{"side":"BUY","type":"STOP_LOSS_LIMIT","origQty":"0.5",
          "executedQty":"0.197"}])",
       true},
  };
  // This account reply makes the debt after the cancel 0.3, which gives the 0.301 cover in the
  // expected order list.
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0", "0.3", "100", "0")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Access::last_entry(trader()) = LastEntry{"BTCUSDC", "sell", 200.0, 0.5};
    open_orders(c.orders);
    fresh_run("short", 199.0, 0.3, 0.0);
    const auto calls = fake.calls_without_time();
    if (c.replaced) {
      EXPECT_THAT(calls, ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                                     oco_call("BUY", "0.30100000", "196.00000000", "202.00000000")));
      EXPECT_THAT(log().front(), ::testing::StartsWith("🛡️ SL/TP oltre il debito (qty="));
    } else {
      // The filters are still read, since the step decides whether the resting buy is too large.
      // Nothing is cancelled, and the kept stop-loss leaves the take-profit out.
      EXPECT_THAT(calls, ElementsAre(kOpenOrders, kFilters));
      EXPECT_THAT(log(), ElementsAre(kTpLeftOut));
    }
  }
}

TEST_F(GuardTest, WithoutLastEntryAShortIsProtectedFromItsDebt) {
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0", "0.1", "100", "0")});
  struct Case {
    const char* name;
    const char* filters;
    const char* qty;
  };
  // 0.1 × 1.001 / 0.999 = 0.1002002..., rounded up to the step.
  const Case cases[] = {
      {"no quantity filter: unstepped", R"({"symbols":[{"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"}]}]})",
       "0.10020020"},
      {"the market lot size when there is no lot size",
       R"({"symbols":[{"filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"},
                                {"filterType":"MARKET_LOT_SIZE","stepSize":"0.01"}]}]})",
       "0.11000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, c.filters});
    fresh_run("short", 200.0, 0.1, 0.0);
    EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                                                       oco_call("BUY", c.qty, "196.00000000", "202.00000000")));
  }
}

// A last entry supplies the quantity only when its pair and side match the position, and its price
// only when it is non-zero. Otherwise the quantity is the 0.5 held, and the prices come from the
// last price: 90 × 0.99 = 89.1 and 90 × 1.02 = 91.8.
TEST_F(GuardTest, LastEntryServesOnlyThePositionItDescribes) {
  struct Case {
    const char* name;
    LastEntry entry;
    const char* qty;
    const char* sl;
    const char* tp;
    // Every case but the first runs at 90, so prices taken from the last price are told apart from
    // the entry's 100.05.
    double price = 90.0;
  };
  const Case cases[] = {
      {"the watched pair on the same side", {"BTCUSDC", "buy", 100.05, 0.25}, "0.25000000", "99.00000000",
       "102.00000000", 101.0},
      {"another pair", {"ETHUSDC", "buy", 3000.0, 2.0}, "0.50000000", "89.10000000", "91.80000000"},
      {"the other side", {"BTCUSDC", "sell", 100.05, 0.25}, "0.50000000", "89.10000000", "91.80000000"},
      {"none", {}, "0.50000000", "89.10000000", "91.80000000"},
      {"a quantity without an entry price", {"BTCUSDC", "buy", 0.0, 0.25}, "0.25000000", "89.10000000",
       "91.80000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Access::last_entry(trader()) = c.entry;
    fresh_run("long", c.price, 0.0, 0.5);
    EXPECT_THAT(fake.calls_without_time(),
                ElementsAre(kOpenOrders, kFilters, kCancel, kAccount, oco_call("SELL", c.qty, c.tp, c.sl)));
  }
}

TEST_F(GuardTest, AShortsQuantityBelowOneStepIsRoundedUpToAStep) {
  Access::last_entry(trader()) = LastEntry{"BTCUSDC", "sell", 100.05, 0.0005};
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0", "0.0005", "100", "0")});
  // 0.0005 × 1.001 / 0.999 = 0.000501 rounds up to one 0.001 step. The short's prices round up to
  // the tick: 100.05 × 0.98 = 98.049 becomes 98.1, and 100.05 × 1.01 = 101.0505 becomes 101.1.
  run("short", 100.05, 0.0005, 0.0);
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                                                     oco_call("BUY", "0.00100000", "98.10000000", "101.10000000")));
}

TEST_F(GuardTest, WithoutAnEntryPriceNothingIsPlaced) {
  Access::last_entry(trader()) = LastEntry{"BTCUSDC", "buy", 0.0, 0.4};
  // Neither the entry nor the last price gives a price, so the guard stops after reading the
  // orders and logs nothing.
  run("long", 0.0, 0.0, 0.5);
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders));
  EXPECT_THAT(log(), IsEmpty());
}

TEST_F(GuardTest, OnlyTheMissingKindThatIsSetIsPlaced) {
  // With the stop-loss percentage at zero, only a single take-profit is sent and only its
  // missing-line is logged.
  run("long", 100.05, 0.0, 0.5, 0.0, 0.02);
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                          take_profit_call("SELL", "0.50000000", "102.00000000")));
  EXPECT_THAT(log(), ElementsAre(kTpLine, "🎯 TP: 102.00000000"));

  Access::guard_next(trader()) = 0.0;
  fake.clear();
  clear_log();
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0", "0.1", "100", "0")});
  // The debt of 0.1 becomes the cover 0.1002002, rounded up to 0.101. The stop-loss price is 200 ×
  // 1.01 = 202.
  run("short", 200.0, 0.1, 0.0, 0.01, 0.0);
  // The pair's filters are kept from the first run.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kOpenOrders, kCancel, kAccount, stop_loss_call("BUY", "0.10100000", "202.00000000")));
  EXPECT_THAT(log(), ElementsAre(kSlLine, "🛡️ SL: 202.00000000"));
}

// ---------------------------------------------------------------- when it runs

TEST_F(GuardTest, RunsOnlyForAnOpenPositionWithAPercentageSet) {
  UiState ui = trader().get_ui_state();
  // A flat or unknown position, or both percentages at zero, makes the guard return before any
  // request.
  run("flat", 100.0, 0.0, 0.5);
  run("unknown", 100.0, 0.0, 0.5);
  run("long", 100.0, 0.0, 0.5, 0.0, 0.0);
  EXPECT_THAT(fake.calls(), IsEmpty());
  // A skipped run does not schedule the next one, and the findings are left untouched.
  EXPECT_EQ(Access::guard_next(trader()), 0.0);
  EXPECT_EQ(trader().get_ui_state(), ui);
}

TEST_F(GuardTest, RunsAtMostEveryTwelveSecondsAndPlacesAMissingOrderAgainEachRun) {
  const double start = clock.epoch_seconds();
  run("long", 100.05, 0.0, 0.5);
  // The next run is due twelve seconds after this run's time.
  EXPECT_EQ(Access::guard_next(trader()), start + 12.0);
  clock.advance(11999ms);
  run("long", 100.05, 0.0, 0.5);
  // The first run made five calls and the run at 11.999 s made none.
  EXPECT_EQ(fake.calls_without_time().size(), 5u);
  clock.advance(1ms);
  run("long", 100.05, 0.0, 0.5);
  // The run at exactly 12 s adds four calls: the open orders still read empty, so both kinds are
  // placed again.
  EXPECT_EQ(fake.calls_without_time().size(), 9u);  // the pair's filters kept from the first run
  const std::string oco = oco_line("99.00000000", "102.00000000");
  EXPECT_THAT(log(), ElementsAre(kSlLine, kTpLine, oco, kSlLine, kTpLine, oco));
}

TEST_F(GuardTest, AStopLossAnsweredWithAServerErrorSkipsTheTakeProfitAndIsTriedAgainNextRun) {
  // It may rest, so no take-profit beside it; it was not refused, so the next run,
  // which finds no stop-loss open, sends it again.
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0", "0.5", "100", "0")});
  fake.on("POST", "/sapi/v1/margin/order/oco", CannedReply{400, R"({"code":-1013,"msg":"OCO not supported."})"});
  fake.queue("POST", "/sapi/v1/margin/order", CannedReply{503, "busy", "text/plain"});
  // The debt 0.5 gives 0.5 × 1.001 / 0.999 = 0.501001, rounded up to 0.502. The refused order list
  // falls back to a single stop-loss, and the queued 503 answers it.
  run("short", 100.05, 0.5, 0.0);
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kOpenOrders, kFilters, kCancel, kAccount,
                          oco_call("BUY", "0.50200000", "98.10000000", "101.10000000"),
                          stop_loss_call("BUY", "0.50200000", "101.10000000")));
  // The price line is logged before the send, and the error line follows it. No take-profit is
  // tried after the stop-loss failed.
  EXPECT_THAT(log(), ElementsAre(kSlLine, kTpLine, "🛡️ SL: 101.10000000",
                                 "⚠️ SL/TP non piazzati: HTTP 503 /sapi/v1/margin/order -> busy"));
  clock.advance(12s);
  fake.clear();
  clear_log();
  // The open orders still read empty, so the stop-loss is sent again and this time accepted.
  run("short", 100.05, 0.5, 0.0);
  EXPECT_EQ(fake.calls_without_time().back(), stop_loss_call("BUY", "0.50200000", "101.10000000"));
  // Now the stop-loss rests, so the take-profit is left out with the one-time warning instead of
  // being sent.
  EXPECT_THAT(log(), ElementsAre(kSlLine, kTpLine, "🛡️ SL: 101.10000000", kTpLeftOut));
}

TEST_F(GuardTest, AFailedOrderListLeavesTheFindingsAndPlacesNothing) {
  open_orders(R"([{"side":"SELL","type":"STOP_LOSS_LIMIT"},{"side":"SELL","type":"LIMIT"}])");
  run("long", 100.05, 0.0, 0.5);
  ASSERT_TRUE(trader().get_ui_state().have_sl);
  // From here the order list fails, and the guard must not act on a read it could not make.
  fake.on("GET", "/sapi/v1/margin/openOrders", CannedReply{500, R"({"code":-1001,"msg":"Internal error."})"});
  clock.advance(12s);
  fake.clear();
  run("long", 100.05, 0.0, 0.5);
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kOpenOrders));
  EXPECT_THAT(log(), IsEmpty());
  // The findings from the earlier run stay as they were.
  const UiState ui = trader().get_ui_state();
  EXPECT_TRUE(ui.have_sl);
  EXPECT_TRUE(ui.have_tp);
  // The failed run still counts as a run for the twelve-second schedule.
  EXPECT_EQ(Access::guard_next(trader()), clock.epoch_seconds() + 12.0);
}

// ---------------------------------------------------------------- inside the monitor

TEST_F(GuardTest, TheMonitorRunsTheGuardEveryFourthPass) {
  // Settings given as 1.0 and 2.0 are read as percentages, matching the 1 % and 2 % the direct
  // runs use.
  settings["sl_pct"] = 1.0;
  settings["tp_pct"] = 2.0;
  fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"price":"100.05"})"});
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated_reply("0.5", "0", "0", "40")});
  trader().enable_trading(true);
  // Cleared after enabling trading, so the first line left in the log is the guard's.
  clear_log();
  std::vector<int> runs;
  for (int second = 0; second <= 24; second += 3) {
    fake.clear();
    Access::tick_position_monitor(trader());
    const auto calls = fake.calls_without_time();
    // A read of the open orders marks a pass in which the guard ran.
    if (std::find(calls.begin(), calls.end(), kOpenOrders) != calls.end()) runs.push_back(second);
    clock.advance(3s);
  }
  // Passes are 3 s apart, so runs at 0, 12 and 24 s are every fourth pass.
  EXPECT_THAT(runs, ElementsAre(0, 12, 24));
  EXPECT_FALSE(trader().get_ui_state().have_sl);
  EXPECT_EQ(log().front(), kSlLine);
}

}  // namespace
}  // namespace korvex::testing
