// The position monitor against the fake exchange: when it runs, what it reports of a
// position that changed between two passes, the residual-debt repayment and the
// state record it publishes.

#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The request paths as the fake records them, with time parameters removed; kCancel cancels every
// open order on the pair.
constexpr const char* kAccountPath = "/sapi/v1/margin/isolated/account";
const std::string kTicker = "GET /api/v3/ticker/price symbol=BTCUSDC";
const std::string kAccount = "GET /sapi/v1/margin/isolated/account symbols=BTCUSDC";
const std::string kOpenOrders = "GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
const std::string kCancel = "DELETE /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
const std::string kFilters = "GET /api/v3/exchangeInfo symbol=BTCUSDC";

// Each test starts armed, with a synced clock, a price of 100 and a flat account holding 50 USDC
// free. isolated_reply takes base free, base borrowed, quote free and quote borrowed, in that
// order.
class MonitorTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mark_clock_synced();
    settings["sl_pct"] = 0.0;  // the protective-order guard has its own tests
    settings["tp_pct"] = 0.0;
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"symbol":"BTCUSDC","price":"100.00000000"})"});
    fake.on("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "50", "0")});
    fake.on("GET", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
    fake.on("DELETE", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
    fake.on("POST", "/sapi/v1/margin/borrow-repay", CannedReply{200, R"({"tranId":1})"});
    // Arming logs lines and reads settings and the site. These are cleared on the next lines so
    // each test counts only its own passes.
    trader().enable_trading(true);
    clear_log();
    settings_calls = 0;
    site_calls = 0;
  }

  // One monitor step; it reads nothing unless its due time has come.
  void pass() { Access::tick_position_monitor(trader()); }
  /// One monitor pass on a fresh slate of requests and lines.
  void fresh_pass() {
    // Setting the due time to zero makes the pass run at once, whatever the clock says.
    Access::pos_monitor_next(trader()) = 0.0;
    // This clears only the recorded requests: the residual cases set their replies first, and
    // those replies are still served.
    fake.clear();
    clear_log();
    pass();
  }
  void account(const std::string& reply) { fake.on("GET", kAccountPath, CannedReply{200, reply}); }
  void seen_before(const char* symbol, const char* pos, double debt_total) {
    // Only the symbol, position and debt total are set; the other fields are zero.
    Access::pos_last(trader()) = LastPosition{symbol, pos, debt_total, 0.0, 0.0};
  }
};

// ---------------------------------------------------------------- when it runs

TEST_F(MonitorTest, DisarmedOrOfflineItReadsNothing) {
  // While disarmed, the pass returns before even asking the site.
  trader().enable_trading(false);
  pass();
  EXPECT_EQ(site_calls, 0);
  trader().enable_trading(true);
  site_connected = false;
  pass();
  EXPECT_EQ(site_calls, 1);
  EXPECT_EQ(settings_calls, 0);
  EXPECT_THAT(fake.calls(), IsEmpty());
  // When offline, no due time is set, so the next pass tries again straight away.
  EXPECT_EQ(Access::pos_monitor_next(trader()), 0.0);
  EXPECT_THAT(log(), ElementsAre("🛑 Disarmato.", "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo."));
}

TEST_F(MonitorTest, WithAnEmptySecretEachDuePassReadsTheSettingsAlone) {
  // With an empty secret, a due pass reads the settings, books the next run three seconds later
  // and sends no request.
  settings["api_secret"] = "";
  pass();
  EXPECT_EQ(settings_calls, 1);
  EXPECT_EQ(Access::pos_monitor_next(trader()), clock.epoch_seconds() + 3.0);
  clock.advance(2s);
  pass();
  EXPECT_EQ(settings_calls, 1);
  clock.advance(1s);
  pass();
  EXPECT_EQ(settings_calls, 2);
  EXPECT_THAT(fake.calls(), IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
  // No account is read, so the position stays "unknown".
  EXPECT_EQ(trader().get_ui_state().position, "unknown");
}

TEST_F(MonitorTest, RunsAtMostEveryThreeSeconds) {
  pass();
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount));
  clock.advance(2999ms);
  pass();
  EXPECT_EQ(fake.calls_without_time().size(), 2u);
  // The due time is inclusive, so a pass exactly 3000 ms later runs again.
  clock.advance(1ms);  // exactly on the due time
  pass();
  EXPECT_EQ(fake.calls_without_time().size(), 4u);
}

// ---------------------------------------------------------------- reads and the state record

TEST_F(MonitorTest, TheFirstPassPublishesThePositionSilently) {
  // With 40 USDC borrowed, the position is long. Nothing is logged, because no earlier pass gives
  // a position to compare with.
  account(isolated_reply("0.5", "0", "12.5", "40"));
  pass();
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount));
  EXPECT_THAT(log(), IsEmpty());
  UiState expected;
  expected.last_action = "ARMED";
  expected.position = "long";
  expected.symbol = "BTCUSDC";
  expected.borrowed_quote = 40.0;
  expected.free_base = 0.5;
  expected.free_quote = 12.5;
  expected.price = 100.0;
  // 12.5 + 50 - 40 = 22.5 USDC.
  expected.est_equity_quote = 12.5 + 0.5 * 100.0 - 40.0;
  EXPECT_EQ(trader().get_ui_state(), expected);
  const LastPosition& last = Access::pos_last(trader());
  EXPECT_EQ(last.symbol, "BTCUSDC");
  EXPECT_EQ(last.pos, "long");
  EXPECT_EQ(last.debt_total, 40.0);
  EXPECT_EQ(last.borrowed_quote, 40.0);
}

TEST_F(MonitorTest, AFailedPriceReadLeavesPriceAndEquityAtZero) {
  // The price read fails but the account is still read. The position is published while the price
  // and estimated equity stay 0.
  fake.on("GET", "/api/v3/ticker/price", CannedReply{503, "busy"});
  account(isolated_reply("0.5", "0", "12.5", "40"));
  pass();
  const UiState ui = trader().get_ui_state();
  EXPECT_EQ(ui.position, "long");
  EXPECT_EQ(ui.price, 0.0);
  EXPECT_EQ(ui.est_equity_quote, 0.0);
}

TEST_F(MonitorTest, AFailedPositionReadChangesNothingAndTheNextPassComparesWithTheLastGoodOne) {
  account(isolated_reply("0.5", "0", "0", "40"));
  pass();
  const UiState before = trader().get_ui_state();
  // The failed read changes neither the UI state nor the stored last position.
  fake.on("GET", kAccountPath, CannedReply{500, "down"});
  clock.advance(3s);
  pass();
  EXPECT_EQ(trader().get_ui_state(), before);
  EXPECT_EQ(Access::pos_last(trader()).pos, "long");
  EXPECT_THAT(log(), IsEmpty());
  // The close is still reported, because the comparison uses the last good read, which was long.
  account(isolated_reply("0.5", "0", "0", "0"));
  clock.advance(3s);
  pass();
  EXPECT_THAT(log(), ::testing::Contains("✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)"));
}

// ---------------------------------------------------------------- changes between two passes

TEST_F(MonitorTest, APositionClosedInTheBackgroundIsReportedItsOrdersCancelledAndLastEntryCleared) {
  // The first pass stores long with a debt of 40, which the next pass compares against.
  account(isolated_reply("0.5", "0", "0", "40"));
  pass();
  Access::last_entry(trader()) = LastEntry{"BTCUSDC", "buy", 80.0, 0.5};
  account(isolated_reply("0", "0", "49.9", "0"));
  fake.clear();
  clock.advance(3s);
  pass();
  // After a close, the pass reads the account a second time for the portfolio line and then
  // cancels all open orders on the pair.
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount, kAccount, kCancel));
  EXPECT_THAT(log(), ElementsAre("✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)",
                                 "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT price=100.00000000 | free: BTC 0.000000 "
                                 "USDC 49.90 | debt: BTC 0.000000 USDC 0.00 | est_eq: 49.90 USDC"));
  const UiState ui = trader().get_ui_state();
  EXPECT_EQ(ui.last_action, "CLOSE (BG)");
  EXPECT_EQ(ui.position, "flat");
  const LastEntry& entry = Access::last_entry(trader());
  EXPECT_EQ(entry.symbol, std::nullopt);
  EXPECT_EQ(entry.side, std::nullopt);
  EXPECT_EQ(entry.entry, 0.0);
  EXPECT_EQ(entry.qty, 0.0);
}

TEST_F(MonitorTest, ReportsOnlyACloseOrAnOpenOnTheSamePair) {
  struct Case {
    const char* name;
    const char* last_symbol;
    const char* last_pos;
    std::string account;
    std::vector<std::string> lines;
  };
  // Only flat-after-long/short on the same pair (a close) and long/short-after-flat (an open) are
  // reported. A flip between long and short, a change from another pair, and a first pass with no
  // stored symbol are all silent. A short shows through borrowed base, such as 0.00123 BTC.
  const Case cases[] = {
      {"first pass with a long", nullptr, "unknown", isolated_reply("0.5", "0", "0", "40"), {}},
      {"short closed", "BTCUSDC", "short", isolated_reply("0", "0", "50", "0"),
       {"✅ POS CHIUSA (DEBT=0) — era SHORT (SL/TP o manuale)",
        "📊 AfterCloseBG Portfolio BTCUSDC — pos=FLAT price=100.00000000 | free: BTC 0.000000 USDC 50.00 | debt: BTC "
        "0.000000 USDC 0.00 | est_eq: 50.00 USDC"}},
      {"short opened", "BTCUSDC", "flat", isolated_reply("0", "0.00123", "50", "0"),
       {"📌 POS APERTA da DEBT (background) — SHORT | debt: BTC 0.001230 USDC 0.00"}},
      {"long opened", "BTCUSDC", "flat", isolated_reply("0.5", "0", "0", "49.5"),
       {"📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 49.50"}},
      {"long to short", "BTCUSDC", "long", isolated_reply("0", "0.5", "100", "0"), {}},
      {"short to long", "BTCUSDC", "short", isolated_reply("0.5", "0", "0", "40"), {}},
      {"still flat", "BTCUSDC", "flat", isolated_reply("0", "0", "50", "0"), {}},
      {"still long", "BTCUSDC", "long", isolated_reply("0.5", "0", "0", "40"), {}},
      {"a long on the previous pair", "ETHUSDC", "long", isolated_reply("0", "0", "50", "0"), {}},
      {"flat on the previous pair", "ETHUSDC", "flat", isolated_reply("0", "0.5", "100", "0"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Access::pos_last(trader()) =
        LastPosition{c.last_symbol ? std::optional<std::string>(c.last_symbol) : std::nullopt, c.last_pos, 0.0, 0.0, 0.0};
    account(c.account);
    fresh_pass();
    EXPECT_THAT(log(), ElementsAreArray(c.lines));
    // Every pass stores the current pair, so the next pass compares on BTCUSDC.
    EXPECT_EQ(Access::pos_last(trader()).symbol, "BTCUSDC");
  }
}

TEST_F(MonitorTest, ASignalThatOpensFromFlatIsReportedAsABackgroundOpen) {
  pass();  // flat
  fake.on("POST", "/sapi/v1/margin/order", CannedReply{200, R"({"orderId":5,"executedQty":"0.4"})"});
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, exchange_info_reply("0.001", "0.001", "0.01")});
  Access::cached(trader()) = BorrowLimitCache{"BTCUSDC", "BTC", "USDC", 1.0, 50.0};
  // A buy from flat does not stop the next pass from reporting a background open.
  Access::execute_trade(trader(), "BTCUSDC", "buy");
  account(isolated_reply("0.4", "0", "0", "50"));
  clear_log();
  clock.advance(3s);
  pass();
  EXPECT_THAT(log(), ElementsAre("📌 POS APERTA da DEBT (background) — LONG | debt: BTC 0.000000 USDC 50.00"));
}

// ---------------------------------------------------------------- residual debt

struct ResidualCase {
  const char* name;
  const char* borrowed_base;
  const char* borrowed_quote;
  const char* open_orders;
  bool auto_repay;
  std::string after;  ///< the account after the repayments
  std::vector<std::string> calls;  ///< after the pass's own two reads
  std::vector<std::string> lines;
  // How far the fake clock advanced during the pass.
  std::chrono::microseconds slept;
  const char* base_free = "0.99";  ///< what the account holds free to repay with
  const char* quote_free = "48";
};

TEST_F(MonitorTest, RepaysADebtThatFellBelowAFifthOfThePreviousPasss) {
  // The debt total adds the base and quote amounts as plain numbers: 0.99 BTC + 1 USDC and 1.99
  // USDC both give 1.99. Since 1.99 < 10 / 5 = 2, a repayment is tried, but exactly 2 is not.
  const std::string detected = "⚠️ Debito residuo rilevato — prima≈10.00000000 ora≈1.99000000 | provo REPAY";
  const std::string repay_btc =
      "POST /sapi/v1/margin/borrow-repay asset=BTC&amount=0.99000000&type=REPAY&isIsolated=TRUE&symbol=BTCUSDC";
  const std::string repay_usdc =
      "POST /sapi/v1/margin/borrow-repay asset=USDC&amount=1.00000000&type=REPAY&isIsolated=TRUE&symbol=BTCUSDC";
  const std::string repay_all_usdc =
      "POST /sapi/v1/margin/borrow-repay asset=USDC&amount=1.99000000&type=REPAY&isIsolated=TRUE&symbol=BTCUSDC";
  const std::string paid = isolated_reply("0", "0", "48", "0");
  // With auto-repay on and no open orders, the pass repays, waits 300 ms and reads the account
  // again. An open order or an unreadable order list stops the step silently. With auto-repay off,
  // only the detection line is written. When no quote is free, no quote repayment is sent and the
  // debt is reported as still present.
  const ResidualCase cases[] = {
      {"both debts, base first", "0.99", "1", "[]", true, paid,
       {kOpenOrders, repay_btc, repay_usdc, kAccount},
       {detected, "✅ Debito residuo saldato. Riparto flat."},
       300ms},
      {"quote debt only", "0", "1.99", "[]", true, paid,
       {kOpenOrders, repay_all_usdc, kAccount},
       {detected, "✅ Debito residuo saldato. Riparto flat."},
       300ms},
      {"debt left after the repayments", "0", "1.99", "[]", true, isolated_reply("0", "0", "48", "0.0000015"),
       {kOpenOrders, repay_all_usdc, kAccount},
       {detected, "⚠️ Debito residuo ancora presente: 0.00000150"},
       300ms},
      {"no base free: no base REPAY; the pair's least is read, the debt is not below it", "0.99", "1", "[]", true,
       paid, {kOpenOrders, kFilters, repay_usdc, kAccount}, {detected, "✅ Debito residuo saldato. Riparto flat."},
       300ms, "0"},
      {"no quote free: no quote REPAY", "0", "1.99", "[]", true, isolated_reply("0", "0", "0", "1.99"),
       {kOpenOrders, kAccount}, {detected, "⚠️ Debito residuo ancora presente: 1.99000000"}, 300ms, "0", "0"},
      {"auto-repay off: the line alone", "0.99", "1", "[]", false, paid, {kOpenOrders}, {detected}, 0us},
      {"an open order", "0.99", "1", R"([{"orderId":1,"side":"SELL","type":"LIMIT"}])", true, paid, {kOpenOrders},
       {}, 0us},
      {"an unreadable order list ends the step", "0.99", "1", nullptr, true, paid, {kOpenOrders}, {}, 0us},
      {"exactly a fifth", "0", "2", "[]", true, paid, {}, {}, 0us},
      {"no debt", "0", "0", "[]", true, paid, {}, {}, 0us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored position "unknown" means no close or open gets reported, so only the residual
    // step writes lines.
    seen_before("BTCUSDC", "unknown", 10.0);  // no background change in the way
    settings["auto_repay"] = c.auto_repay;
    // This one-off reply is served to the pass's first account read; the read after the repayments
    // gets the standing reply from account(c.after).
    fake.queue("GET", kAccountPath,
               CannedReply{200, isolated_reply(c.base_free, c.borrowed_base, c.quote_free, c.borrowed_quote)});
    fake.on("GET", "/sapi/v1/margin/openOrders",
            c.open_orders ? CannedReply{200, c.open_orders} : CannedReply{500, "down"});
    account(c.after);
    const auto slept = clock.slept();
    fresh_pass();
    std::vector<std::string> calls = {kTicker, kAccount};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(calls));
    EXPECT_THAT(log(), ElementsAreArray(c.lines));
    EXPECT_EQ(clock.slept() - slept, c.slept);
  }
}

TEST_F(MonitorTest, AResidualThatStaysIsNotRepaidAgainByTheNextPass) {
  seen_before("BTCUSDC", "long", 10.0);
  fake.on("POST", "/sapi/v1/margin/borrow-repay", CannedReply{400, R"({"code":-3041,"msg":"Balance is not enough"})"});
  account(isolated_reply("0", "0", "0", "1.99"));
  pass();
  EXPECT_THAT(log(), ElementsAre("⚠️ Debito residuo rilevato — prima≈10.00000000 ora≈1.99000000 | provo REPAY",
                                 "⚠️ Debito residuo ancora presente: 1.99000000"));
  // The stored total becomes the remaining 1.99, so the next pass compares 1.99 with 1.99 and
  // tries nothing.
  EXPECT_EQ(Access::pos_last(trader()).debt_total, 1.99);
  clear_log();
  fake.clear();
  clock.advance(3s);
  pass();
  EXPECT_THAT(log(), IsEmpty());
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount));
}

TEST_F(MonitorTest, TheResidualTestComparesWithThePreviousPairsTotal) {
  // The total stored for ETHUSDC is still used as the earlier debt when BTCUSDC is read.
  seen_before("ETHUSDC", "long", 10.0);
  account(isolated_reply("0", "0", "0", "1.99"));
  pass();
  EXPECT_THAT(log(), ElementsAre("⚠️ Debito residuo rilevato — prima≈10.00000000 ora≈1.99000000 | provo REPAY",
                                 "⚠️ Debito residuo ancora presente: 1.99000000"));
}

}  // namespace
}  // namespace korvex::testing
