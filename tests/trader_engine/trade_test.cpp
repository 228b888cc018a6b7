// Trades against the fake exchange: every request in order with its parameters, and
// every log line, for a buy and a sell from each position and for each failing step.

#include "trader_engine/engine.hpp"

#include "platform/text.hpp"

#include "engine_fixture.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Scripted replies are keyed on these paths. kOrderPath serves market openings, closings and
// single protective orders alike, so replies queued on it are taken in the order those orders go
// out.
constexpr const char* kAccountPath = "/sapi/v1/margin/isolated/account";
constexpr const char* kOrderPath = "/sapi/v1/margin/order";
constexpr const char* kOcoPath = "/sapi/v1/margin/order/oco";

// Recorded calls as calls_without_time() renders them: the method, the path, then the query. These
// four recur in nearly every expected sequence.
const std::string kTicker = "GET /api/v3/ticker/price symbol=BTCUSDC";
const std::string kAccount = "GET /sapi/v1/margin/isolated/account symbols=BTCUSDC";
// The cancel carries isIsolated=TRUE only in isolated mode; the cross-margin test expects it with
// the symbol alone.
const std::string kCancel = "DELETE /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
const std::string kFilters = "GET /api/v3/exchangeInfo symbol=BTCUSDC";

// Builds the expected text of a MARKET order. The quantity is written as the engine sends it, with
// eight decimals (for example "0.01624000"). The side effect is AUTO_BORROW_REPAY for openings
// that may borrow, and AUTO_REPAY for closings and for openings without borrowing.
std::string order_call(const char* side, const char* qty, const char* side_effect) {
  return std::string("POST /sapi/v1/margin/order symbol=BTCUSDC&side=") + side + "&type=MARKET&quantity=" + qty +
         "&sideEffectType=" + side_effect + "&isIsolated=TRUE";
}

// An insufficient-balance refusal with code -2010. kRefusedText is how the engine quotes it in log
// lines: the status, the path, then the body.
const CannedReply kRefused{400, R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"};
const std::string kRefusedText =
    R"(HTTP 400 /sapi/v1/margin/order -> {"code":-2010,"msg":"Account has insufficient balance for requested action."})";

// The portfolio lines of the usual flat account: 100 USDC at 61234.567.
const std::string kFlatBefore =
    "📊 Before Portfolio BTCUSDC — pos=FLAT price=61234.56700000 | free: BTC 0.000000 USDC 100.00 | debt: BTC "
    "0.000000 USDC 0.00 | est_eq: 100.00 USDC";
// Has the same figures as kFlatBefore: with nothing to close, the two reads after the cancel find
// the same 100 USDC. est_eq is 100 because there is neither BTC nor debt.
const std::string kFlatAfterClose =
    "📊 AfterClose Portfolio BTCUSDC — pos=FLAT price=61234.56700000 | free: BTC 0.000000 USDC 100.00 | debt: BTC "
    "0.000000 USDC 0.00 | est_eq: 100.00 USDC";

// Drives execute_trade straight against the scripted fake exchange, one trade per call, with no
// worker pass in between unless a test runs one.
class TradeTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    mark_clock_synced();
    // From 61234.567, 0.8 % below is 60744.690464 and 1.6 % above is 62214.320072. For a long
    // these are floored to the 0.01 tick as SL 60744.69 and TP 62214.32. A short's 61724.443536
    // and 60254.813928 appear as 61724.45 and 60254.82, rounded up.
    settings["tp_pct"] = 1.6;  // with the default stop-loss of 0.8
  }

  /// A flat account holding 100 USDC, BTCUSDC at 61234.567 with a step of 0.00001
  /// and a tick of 0.01, borrow limits 2 BTC and 900 USDC in the cache, and every
  /// order accepted.
  void script_flat_account() {
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"symbol":"BTCUSDC","price":"61234.56700000"})"});
    // isolated_reply takes the free base, the borrowed base, the free quote and the borrowed
    // quote, in that order. Set with on(), this reply answers every account read that no queued
    // reply serves first.
    fake.on("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "100", "0")});
    // exchange_info_reply is given a step and minimum quantity of 0.00001 and a tick of 0.01.
    // Quantities and prices below are checked against this grid.
    fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, exchange_info_reply("0.00001000", "0.00001000", "0.01000000")});
    fake.on("DELETE", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
    // A fill of 0.01624 BTC for 994.49 USDC. The average entry is therefore 994.49 / 0.01624 ≈
    // 61237.07, not the ticker price, and 0.01624 is the quantity the protective orders cover.
    fake.on("POST", kOrderPath,
            CannedReply{200, R"({"orderId":12345,"executedQty":"0.01624000","cummulativeQuoteQty":"994.49000000"})"});
    fake.on("POST", kOcoPath, CannedReply{200, R"({"orderListId":7})"});
    // With the limits already cached, the first opening sends no maxBorrowable request. The two
    // maxBorrowable requests only appear after a close, or after the cache is emptied.
    prefetched_limits();
    // Read again after a close: 0.91 of it after the safety cut.
    fake.on("GET", "/sapi/v1/margin/maxBorrowable", [](const SeenRequest& r) {
      // Chooses the reply by the asset parameter: 900 for USDC and 2 for BTC. Every other asset
      // also gets 2.
      return CannedReply{200, r.param("asset") == "USDC" ? R"({"amount":"900"})" : R"({"amount":"2"})"};
    });
  }

  /// Borrow limits of 2 BTC and 900 USDC in the cache, as a prefetch on the flat
  /// account leaves them. An opening makes the next trade read them again: each case of
  /// a table that trades again on the same engine starts from this.
  void prefetched_limits() { Access::cached(trader()) = BorrowLimitCache{"BTCUSDC", "BTC", "USDC", 2.0, 900.0}; }

  /// A sell on the flat account: the four reads up to the opening find it flat, the one
  /// after it owes the 0.01624 BTC the order reply sold.
  void queue_short_after_open() {
    for (int i = 0; i < 4; ++i) fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "100", "0")});
    // The fifth reply's 1094.45 USDC is the 100 held plus about 994.45 from selling 0.01624 at
    // 61234.567.
    fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0.01624", "1094.45", "0")});
  }

  /// The requests of a buy on the flat account up to its opening order.
  std::vector<std::string> flat_buy_calls() {
    // In order: the price, two account reads for the Before line, the filters, the cancel, two
    // account reads for the AfterClose line (nothing was closed), and then the opening. The
    // opening is 995 USDC / 61234.567 = 0.016249…, floored to 0.01624.
    return {kTicker, kAccount, kAccount, kFilters, kCancel, kAccount, kAccount,
            order_call("BUY", "0.01624000", "AUTO_BORROW_REPAY")};
  }

  // Calls execute_trade outside any worker pass. The signal is given in lower case, as "buy" or
  // "sell".
  void trade(const std::string& signal) { Access::execute_trade(trader(), "BTCUSDC", signal); }
};

// ---------------------------------------------------------------- a buy on a flat account

TEST_F(TradeTest, ABuyOnAFlatAccountOpensWithEverythingAvailableAndProtectsWithAnOco) {
  settings["leverage"] = 10.0;
  script_flat_account();
  // An empty cache makes the engine ask maxBorrowable for both assets between the filters and the
  // cancel.
  Access::cached(trader()) = BorrowLimitCache{};  // filled on demand
  // The replies are 1000 USDC and 2 BTC. With leverage 10 the log reports a 10 % safety cut,
  // giving 900 and 1.8. 100 free plus 900 is the 1000 USDC that the sizing then trims by half a
  // percent.
  fake.on("GET", "/sapi/v1/margin/maxBorrowable", [](const SeenRequest& r) {
    return CannedReply{200, r.param("asset") == "USDC" ? R"({"amount":"1000"})" : R"({"amount":"2"})"};
  });
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "100", "0")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "100", "0")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "100", "0")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "100", "0")});
  // This fifth read feeds the AfterOpen line. Its est_eq is 0.01624 × 61234.567 + 100 − 894.45 ≈
  // 200.00.
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.01624", "0", "100", "894.45")});

  trade("buy");

  // 100 free plus 900 borrowable, less half a percent: 995 USDC at 61234.567 is
  // 0.016249 BTC, floored to the step. Both protective prices rounded down to the tick.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, kAccount, kAccount, kFilters,
                          "GET /sapi/v1/margin/maxBorrowable asset=USDC&isolatedSymbol=BTCUSDC",
                          "GET /sapi/v1/margin/maxBorrowable asset=BTC&isolatedSymbol=BTCUSDC", kCancel, kAccount, kAccount,
                          order_call("BUY", "0.01624000", "AUTO_BORROW_REPAY"), kAccount,
                          oco_call("SELL", "0.01624000", "62214.32000000", "60744.69000000")));
  EXPECT_THAT(log(), ElementsAre(kFlatBefore, "📦 maxBorrowable on-demand (safety -10.00%) — BTC:1.800000  USDC:900.00",
                                 kFlatAfterClose, "🟢 OPEN BUY — qty=0.016240 BTC (ALL)",
                                 "✅ OPEN OK — side=BUY orderId=12345",
                                 "📊 AfterOpen Portfolio BTCUSDC — pos=LONG price=61234.56700000 | free: BTC 0.016240 "
                                 "USDC 100.00 | debt: BTC 0.000000 USDC 894.45 | est_eq: 200.00 USDC",
                                 "🛡️🎯 OCO SL/TP: SL=60744.69000000 TP=62214.32000000"));
  // Public /api/ paths are exempt. Every other request must carry a signature that the fake can
  // verify.
  for (const auto& r : fake.requests()) EXPECT_TRUE(r.path.rfind("/api/", 0) == 0 || fake.signature_valid(r)) << r.path;

  // The average fill goes into LastEntry; the protective prices came from the ticker.
  const LastEntry& entry = Access::last_entry(trader());
  EXPECT_EQ(entry.symbol, "BTCUSDC");
  EXPECT_EQ(entry.side, "buy");
  // The average fill from the reply is used, not the ticker price.
  EXPECT_DOUBLE_EQ(entry.entry, 994.49 / 0.01624);
  EXPECT_EQ(entry.qty, 0.01624);
  const UiState ui = trader().get_ui_state();
  EXPECT_EQ(ui.last_action, "OPEN BUY");
  EXPECT_EQ(ui.symbol, "BTCUSDC");
  // The trade itself does not set the position; it stays "unknown" until the monitor reads it.
  EXPECT_EQ(ui.position, "unknown");  // left to the monitor
  // No close took place, so there is no pause before the re-check.
  EXPECT_EQ(clock.slept(), 0us);      // nothing was closed
}

// Describes one opening sized from a flat account. The cases share the fixture, so each one resets
// the cache, the filters and the replies it depends on.
struct SizingCase {
  const char* name;
  const char* signal;
  const char* account;  ///< the flat account after the close
  BorrowLimitCache cache;
  bool auto_borrow;
  const char* price;
  const char* filters;  ///< nullptr: the filter request fails
  // This field is unused by the loop below. The expected requests are built from the orders map
  // instead.
  std::vector<std::string> opening_calls;  ///< from the filter request on
  std::string line;                        ///< the opening line, or the refusal
};

TEST_F(TradeTest, SizesTheOpeningOrderFromBalanceAndBorrowLimit) {
  const std::string info_5 = exchange_info_reply("0.00001", "0.00001", "0.01");
  const std::string info_3 = exchange_info_reply("0.001", "0.001", "0.01");
  const BorrowLimitCache btc{"BTCUSDC", "BTC", "USDC", 2.0, 900.0};
  // Worked sizes at 40000, each less half a percent. (100 + 900) × 0.995 = 995, giving 0.024875,
  // floored to 0.02487. 99.5 gives 0.0024875, floored to 0.00248. (0.5 + 2) × 0.995 = 2.4875,
  // floored to 2.487 on the 0.001 grid. 19.9 gives 0.0004975: on that grid it is 0, while
  // unstepped it is sent as 0.0004975 and logged as 0.000498.
  const SizingCase cases[] = {
      {"buy with auto-borrow", "buy", R"(100)", btc, true, "40000", info_5.c_str(), {},
       "🟢 OPEN BUY — qty=0.024870 BTC (ALL)"},
      {"buy without auto-borrow", "buy", R"(100)", btc, false, "40000", info_5.c_str(), {},
       "🟢 OPEN BUY — qty=0.002480 BTC (ALL)"},
      {"sell with auto-borrow", "sell", R"(0.5)", btc, true, "40000", info_3.c_str(), {},
       "🔴 OPEN SELL — qty=2.487000 BTC (ALL)"},
      {"a limit cached for another pair counts as none", "buy", R"(100)", {"ETHUSDC", "ETH", "USDC", 2.0, 900.0},
       true, "40000", info_5.c_str(), {}, "🟢 OPEN BUY — qty=0.002480 BTC (ALL)"},
      {"below the minimum quantity", "buy", R"(20)", {}, true, "40000", info_3.c_str(), {},
       "❌ BUY: qty troppo piccola per MARKET"},
      {"nothing to sell", "sell", R"(0)", {}, false, "40000", info_3.c_str(), {},
       "❌ SELL: qty troppo piccola per MARKET"},
      {"without filters: unstepped, no minimum", "buy", R"(20)", {}, true, "40000", nullptr, {},
       "🟢 OPEN BUY — qty=0.000498 BTC (ALL)"},
  };
  // Only the cases that open are listed. For the others no cancel and no order is expected at all.
  const std::map<std::string, std::string> orders = {
      {"buy with auto-borrow", order_call("BUY", "0.02487000", "AUTO_BORROW_REPAY")},
      {"buy without auto-borrow", order_call("BUY", "0.00248000", "AUTO_REPAY")},
      {"sell with auto-borrow", order_call("SELL", "2.48700000", "AUTO_BORROW_REPAY")},
      {"a limit cached for another pair counts as none", order_call("BUY", "0.00248000", "AUTO_BORROW_REPAY")},
      {"without filters: unstepped, no minimum", order_call("BUY", "0.00049750", "AUTO_BORROW_REPAY")},
  };
  // With both percentages at zero no protective order follows an opening, so each expected
  // sequence ends at the account read after it.
  settings["sl_pct"] = 0.0;
  settings["tp_pct"] = 0.0;
  fake.on("DELETE", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
  fake.on("POST", kOrderPath, CannedReply{200, R"({"orderId":1})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings["auto_borrow"] = c.auto_borrow;
    const bool sell = std::string(c.signal) == "sell";
    // A sell case places its amount in the free base; a buy case places it in the free quote.
    // Nothing is owed in either.
    const std::string account = sell ? isolated_reply(c.account, "0", "0", "0") : isolated_reply("0", "0", c.account, "0");
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, std::string(R"({"price":")") + c.price + "\"}"});
    fake.on("GET", kAccountPath, CannedReply{200, account});
    // A nullptr filters field turns the exchangeInfo reply into a 503, so sizing has to go on
    // without a step or a minimum.
    fake.on("GET", "/api/v3/exchangeInfo",
            c.filters != nullptr ? CannedReply{200, c.filters} : CannedReply{503, "busy"});
    // The on-demand fill fails: the cache stays as the case sets it.
    fake.on("GET", "/sapi/v1/margin/maxBorrowable", CannedReply{503, "busy"});
    Access::cached(trader()) = c.cache;
    // Without this, the filters cached by the previous case would be reused, and kFilters would
    // not appear among the calls.
    Access::forget_filters(trader(), "BTCUSDC");  // read anew, as by a new engine
    fake.clear();
    clear_log();

    trade(c.signal);

    // Only the calls from the filters request on are compared. The earlier price and account reads
    // are not part of this check.
    std::vector<std::string> calls = fake.calls_without_time();
    const auto filters_at = std::find(calls.begin(), calls.end(), kFilters);
    ASSERT_NE(filters_at, calls.end());
    // The size is worked out before anything is cancelled: an opening below the least
    // sends nothing at all. A cache without this pair's limits is filled first (here
    // the read fails at its first request).
    std::vector<std::string> expected = {kFilters};
    // A cache holding another pair's limits triggers an on-demand read. Its first request, for
    // USDC, fails with 503, so BTC is never asked and the case sizes with no borrowing.
    if (c.cache.symbol != "BTCUSDC") expected.push_back("GET /sapi/v1/margin/maxBorrowable asset=USDC&isolatedSymbol=BTCUSDC");
    if (const auto order = orders.find(c.name); order != orders.end()) {
      // An opening adds the cancel, the two AfterClose reads and the order, in that order, all
      // after the sizing.
      expected.insert(expected.end(), {kCancel, kAccount, kAccount, order->second});
      expected.push_back(kAccount);  // the line after the opening
    }
    EXPECT_THAT(std::vector<std::string>(filters_at, calls.end()), ElementsAreArray(expected));
    const auto lines = log();
    // Log lines are only searched, not matched in full, because the number of lines before the
    // opening line varies from case to case.
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << ::testing::PrintToString(lines);
  }
}

// ---------------------------------------------------------------- a reversal end to end

class ReversalTest : public TradeTest {
 protected:
  // Members are built in declaration order. cert needs ca, and smtp needs cert, so these three
  // must keep this order.
  TestCa ca;
  CertFiles cert = ca.issue("127.0.0.1");
  SmtpServer smtp{[this] {
    SmtpServerOptions o;
    // The server speaks TLS from the first byte, so smtp_secure must be true to reach it.
    o.tls = SmtpServerOptions::Tls::Implicit;
    o.cert = cert;
    return o;
  }()};

  void SetUp() override {
    TradeTest::SetUp();
    settings["email_enabled"] = true;
    settings["email_provider"] = "custom";
    settings["smtp_host"] = "127.0.0.1";
    // The port is taken from the running server, so the engine's mail goes to this local listener.
    settings["smtp_port"] = smtp.port();
    settings["smtp_secure"] = true;
    settings["smtp_user"] = "alice@example.test";
    settings["smtp_pass"] = "s3cret pass";
    settings["mail_to"] = "bob@example.test";
    // The program's sender, trusting the test authority.
    email_sender = [this](const Settings& s) {
      const EmailSender base = EmailSender::from_settings(s);
      return EmailSender(base.host, base.port, base.secure, base.user, base.password, base.mail_to,
                         SmtpOptions{std::chrono::seconds(10), ca.ca_file()});
    };
  }
};

TEST_F(ReversalTest, ASellSignalMeetingALongClosesItOpensAShortProtectsItAndSendsTheNotice) {
  // At leverage 0 the log reports a 0 % safety cut, so the on-demand limits stay at 2 BTC and 900
  // USDC.
  settings["leverage"] = 0.0;
  script_flat_account();
  // A step of 0.001 puts the long's close at 0.25 × 0.999 = 0.24975, floored to 0.249.
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, exchange_info_reply("0.00100000", "0.00100000", "0.01000000")});
  // The first two reads show a long of 0.25 BTC with 5000 USDC owed. The next two are the re-check
  // after the close, which is flat with 0.00025 BTC left over. The fifth follows the opening and
  // shows 1.99 BTC owed.
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.25", "0", "0", "5000")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.25", "0", "0", "5000")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.00025", "0", "10291.5", "0")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.00025", "0", "10291.5", "0")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.00025", "1.99", "132148.29", "0")});
  fake.queue("POST", kOrderPath, CannedReply{200, R"({"orderId":111,"executedQty":"0.24975"})"});
  // The opening's fill gives an entry of 121856.79 / 1.99 ≈ 61234.57.
  fake.queue("POST", kOrderPath,
             CannedReply{200, R"({"orderId":222,"executedQty":"1.99000000","cummulativeQuoteQty":"121856.79"})"});
  TraderEngine& engine = trader();
  // Pushes the monitor's next run far into the future, so this pass only handles the queued
  // signal.
  Access::pos_monitor_next(engine) = 1e12;  // this pass is about the signal alone
  engine.enable_trading(true);
  // Moves the clock to 12:03:01. The 0.6 s pause after the close then makes the notice's time
  // 12:03:01.600000.
  clock.advance(1s);
  clear_log();

  // The pair is given in lower case and is traded as BTCUSDC. The "at" text is echoed in the
  // Signal RX line.
  queue.put(Json{{"signal", "SELL"}, {"at", "2026-03-02T12:03:01Z"}, {"pair", "btcusdc"}});
  // The sell is (0.00025 + 2) × 0.995 = 1.99024875, floored to 1.990. The OCO covers what is owed
  // less what is held: (1.99 − 0.00025) × 1.001 / 0.999 ≈ 1.99373, rounded up to 1.994.
  Access::run_pass(engine);

  // The limits are read again after the close; the short is protected for what it
  // owes after the sell, 1.99 less the 0.00025 it holds.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, kAccount, kAccount, kFilters, kCancel,
                          order_call("SELL", "0.24900000", "AUTO_REPAY"), kAccount, kAccount,
                          "GET /sapi/v1/margin/maxBorrowable asset=USDC&isolatedSymbol=BTCUSDC",
                          "GET /sapi/v1/margin/maxBorrowable asset=BTC&isolatedSymbol=BTCUSDC",
                          order_call("SELL", "1.99000000", "AUTO_BORROW_REPAY"), kAccount,
                          oco_call("BUY", "1.99400000", "60254.82000000", "61724.45000000")));
  // est_eq follows the figures: 0.25 × 61234.567 − 5000 = 10308.64 before the close, and 0.00025 ×
  // 61234.567 + 10291.5 = 10306.81 after it.
  EXPECT_THAT(log(),
              ElementsAre("📥 Signal RX — SELL BTCUSDC (2026-03-02T12:03:01Z)",
                          "📊 Before Portfolio BTCUSDC — pos=LONG price=61234.56700000 | free: BTC 0.250000 USDC 0.00 "
                          "| debt: BTC 0.000000 USDC 5000.00 | est_eq: 10308.64 USDC",
                          "🔁 Closing LONG...", "✅ CLOSE LONG OK — orderId=111",
                          "📊 AfterClose Portfolio BTCUSDC — pos=FLAT price=61234.56700000 | free: BTC 0.000250 USDC "
                          "10291.50 | debt: BTC 0.000000 USDC 0.00 | est_eq: 10306.81 USDC",
                          "📦 maxBorrowable on-demand (safety -0.00%) — BTC:2.000000  USDC:900.00",
                          "🔴 OPEN SELL — qty=1.990000 BTC (ALL)", "✅ OPEN OK — side=SELL orderId=222",
                          "📊 AfterOpen Portfolio BTCUSDC — pos=SHORT price=61234.56700000 | free: BTC 0.000250 USDC "
                          "132148.29 | debt: BTC 1.990000 USDC 0.00 | est_eq: 10306.81 USDC",
                          "🛡️🎯 OCO SL/TP: SL=61724.45000000 TP=60254.82000000", "📧 Email inviata."));

  // The re-check came 0.6 s after the closing order, by the exchange's own stamps.
  const auto requests = fake.requests();
  // The first POST to the order path is the close. The request right after it must be the
  // re-check's account read.
  const auto close_at = std::find_if(requests.begin(), requests.end(),
                                     [](const SeenRequest& r) { return r.path == kOrderPath; });
  ASSERT_NE(close_at, requests.end());
  ASSERT_NE(close_at + 1, requests.end());
  EXPECT_EQ((close_at + 1)->path, kAccountPath);
  // The two timestamps differ by exactly the 600 ms the manual clock slept between the closing
  // order and the re-check.
  EXPECT_EQ(std::stoll((close_at + 1)->param("timestamp")) - std::stoll(close_at->param("timestamp")), 600);
  EXPECT_EQ(clock.slept(), 600ms);

  const auto deliveries = smtp.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].subject, "Korvex Helmsman — SELL BTCUSDC");
  EXPECT_EQ(deliveries[0].to, "bob@example.test");
  // The notice carries the opening's order id, 222, not the close's 111.
  EXPECT_EQ(deliveries[0].body, "Azione eseguita: SELL BTCUSDC\norderId: 222\nUTC: 2026-03-02T12:03:01.600000+00:00\n");

  const UiState ui = engine.get_ui_state();
  EXPECT_EQ(ui.decision, "SELL");
  EXPECT_EQ(ui.last_action, "OPEN SELL");
  EXPECT_EQ(ui.symbol, "BTCUSDC");
  const LastEntry& entry = Access::last_entry(engine);
  EXPECT_EQ(entry.side, "sell");
  EXPECT_DOUBLE_EQ(entry.entry, 121856.79 / 1.99);
  EXPECT_EQ(entry.qty, 1.99);
}

// The server refuses the login with a 535 reply. The failure becomes the last log line, while the
// trade's record and UI state stay as set.
TEST_F(ReversalTest, AFailingLoginIsLoggedAndTheTradeStands) {
  settings["smtp_pass"] = "wrong";
  script_flat_account();
  trade("buy");
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("❌ Email FAIL: SMTP"));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("535"));
  EXPECT_THAT(smtp.deliveries(), IsEmpty());
  EXPECT_EQ(trader().get_ui_state().last_action, "OPEN BUY");
  EXPECT_EQ(Access::last_entry(trader()).side, "buy");
}

TEST_F(ReversalTest, ASenderThatCannotBeBuiltIsLogged) {
  // A port that is not a number makes the program's factory fail. Its error names smtp_port and is
  // logged in place of a delivery.
  settings["smtp_port"] = "abc";
  // An empty function makes the engine use its own sender factory instead of the fixture's.
  email_sender = {};  // the program's own factory
  script_flat_account();
  trade("buy");
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("❌ Email FAIL: "));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("smtp_port"));
  // The mail is tried only after the protective orders, so the OCO line sits just before the
  // failure.
  EXPECT_EQ(lines[lines.size() - 2], "🛡️🎯 OCO SL/TP: SL=60744.69000000 TP=62214.32000000");
}

TEST_F(ReversalTest, AnOpeningReplyThatIsNotAMapReadsAsOneWithoutFields) {
  // The order went out and was answered: whatever the answer, the record and the
  // notice follow, as for a reply without an order id or an executed quantity.
  for (const char* body : {"[]", "42", R"("FILLED")", "null", R"([{"orderId":1,"executedQty":"0.5"}])"}) {
    SCOPED_TRACE(body);
    // Called again for each body, this resets the replies and the cached limits that the previous
    // iteration's opening made stale.
    script_flat_account();
    fake.on("POST", kOrderPath, CannedReply{200, body});
    // Clears the record, so the values checked below come from this iteration alone.
    Access::last_entry(trader()) = LastEntry{};
    Access::forget_filters(trader(), "BTCUSDC");  // read anew, as by a new engine
    fake.clear();
    clear_log();
    const size_t mails = smtp.deliveries().size();

    trade("buy");

    std::vector<std::string> expected = flat_buy_calls();
    // Without an executed quantity no protective order is sent, so the AfterOpen read is the last
    // request.
    expected.push_back(kAccount);  // no protective order without an executed quantity
    EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(expected));
    const auto lines = log();
    // The six lines are Before, AfterClose, the opening, OPEN OK, AfterOpen and the mail line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "✅ OPEN OK — side=BUY orderId=");
    EXPECT_EQ(lines[5], "📧 Email inviata.");
    const auto deliveries = smtp.deliveries();
    ASSERT_EQ(deliveries.size(), mails + 1);
    // The order id is empty. The time is a whole second because nothing was closed and the clock
    // never slept.
    EXPECT_EQ(deliveries.back().body, "Azione eseguita: BUY BTCUSDC\norderId: \nUTC: 2026-03-02T12:03:00+00:00\n");
    const LastEntry& entry = Access::last_entry(trader());
    EXPECT_EQ(entry.symbol, "BTCUSDC");
    EXPECT_EQ(entry.side, "buy");
    // With no fill to average, the entry falls back to the ticker price and the quantity to 0.
    EXPECT_EQ(entry.entry, 61234.567);
    EXPECT_EQ(entry.qty, 0.0);
    EXPECT_EQ(trader().get_ui_state().last_action, "OPEN BUY");
  }
}

TEST_F(ReversalTest, AReplyWithoutAnExecutedQuantityStillSendsTheNotice) {
  script_flat_account();
  fake.on("POST", kOrderPath, CannedReply{200, R"({"orderId":4242})"});
  trade("buy");
  std::vector<std::string> expected = flat_buy_calls();
  expected.push_back(kAccount);  // the line after the opening; no protective order
  EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(expected));
  EXPECT_EQ(log().back(), "📧 Email inviata.");
  const auto deliveries = smtp.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].subject, "Korvex Helmsman — BUY BTCUSDC");
  EXPECT_EQ(deliveries[0].body, "Azione eseguita: BUY BTCUSDC\norderId: 4242\nUTC: 2026-03-02T12:03:00+00:00\n");
  EXPECT_EQ(Access::last_entry(trader()).qty, 0.0);
  EXPECT_EQ(Access::last_entry(trader()).entry, 61234.567);
}

TEST_F(ReversalTest, AMegabyteOrderIdIsCutInTheLogAndTheNotice) {
  script_flat_account();
  // 1 << 20 gives 1048576 sevens, sent as a JSON string order id.
  const std::string id(1 << 20, '7');
  fake.on("POST", kOrderPath, CannedReply{200, R"({"orderId":")" + id + R"("})"});
  trade("buy");
  // The id is cut to QUOTE_MAX_CHARS characters followed by an ellipsis. The log line and the mail
  // body carry the same cut text.
  const std::string cut = id.substr(0, QUOTE_MAX_CHARS) + "…";
  EXPECT_EQ(log()[3], "✅ OPEN OK — side=BUY orderId=" + cut);
  const auto deliveries = smtp.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].body, "Azione eseguita: BUY BTCUSDC\norderId: " + cut + "\nUTC: 2026-03-02T12:03:00+00:00\n");
}

TEST_F(ReversalTest, AnOrderIdEchoingTheKeyLeavesNoPartOfItInTheLogOrTheNotice) {
  const std::string key = "Kq7Lm2Np9Rs4Tv6Wx8Yz3Ab5Cd1Ef0Gh7Ij2Kl4Mn6Op8Qr3St5Uv1Wx0Yz9AbCd";
  // With the key set, the engine masks any occurrence of it in quoted reply text.
  settings["api_key"] = key;
  script_flat_account();
  // The key sits between 250 sevens and 1000 sevens.
  const std::string id = std::string(250, '7') + key + std::string(1000, '7');
  fake.on("POST", kOrderPath, CannedReply{200, R"({"orderId":")" + id + R"("})"});
  trade("buy");
  // The key is replaced by "***" before the text is cut. The quoted text is therefore 250 sevens,
  // the mask, 47 sevens and the ellipsis, and the cut can never fall inside the key.
  const std::string quoted = std::string(250, '7') + "***" + std::string(47, '7') + "…";
  EXPECT_EQ(log()[3], "✅ OPEN OK — side=BUY orderId=" + quoted);
  const auto deliveries = smtp.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].body, "Azione eseguita: BUY BTCUSDC\norderId: " + quoted + "\nUTC: 2026-03-02T12:03:00+00:00\n");
}

// ---------------------------------------------------------------- from other positions

TEST_F(TradeTest, ABuyWhileLongOnlyLooksAndLeavesEverythingInPlace) {
  script_flat_account();
  // Every read shows 0.01 BTC held and 500 USDC owed, so the position reads LONG. Its est_eq is
  // 0.01 × 61234.567 − 500 = 112.35.
  fake.on("GET", kAccountPath, CannedReply{200, isolated_reply("0.01", "0", "0", "500")});
  trade("buy");
  // A buy on a long stops after the two account reads: no filters, no cancel, no order.
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount, kAccount));
  EXPECT_THAT(log(), ElementsAre("📊 Before Portfolio BTCUSDC — pos=LONG price=61234.56700000 | free: BTC 0.010000 "
                                 "USDC 0.00 | debt: BTC 0.000000 USDC 500.00 | est_eq: 112.35 USDC",
                                 "✅ BUY ignorato: già LONG (debito quote presente)."));
}

TEST_F(TradeTest, ASellWhileShortOnlyLooks) {
  script_flat_account();
  // Every read shows 0.01 BTC owed, so the position reads SHORT.
  fake.on("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0.01", "700", "0")});
  trade("sell");
  // The pair's least is read: a debt too small for an order would not be a position.
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount, kAccount, kFilters));
  EXPECT_EQ(log().back(), "✅ SELL ignorato: già SHORT (debito base presente).");
}

TEST_F(TradeTest, ABuyWhileShortBuysBackTheDebtRoundedUpToTheStepThenOpens) {
  script_flat_account();
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, exchange_info_reply("0.001", "0.001", "0.01")});
  // The position reads short only for the two queued reads. Later reads fall back to the flat 100
  // USDC, so the re-check after the close finds the account flat.
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0.5", "30000", "0")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0.5", "30000", "0")});
  // The close's reply has no executed quantity, and the opening after it takes the on() reply.
  fake.queue("POST", kOrderPath, CannedReply{200, R"({"orderId":77})"});
  settings["sl_pct"] = 0.0;
  settings["tp_pct"] = 0.0;
  // The opening is (100 + 0.91 × 900) × 0.995 = 914.405 USDC. 914.405 / 61234.567 = 0.014933…,
  // floored to 0.014 on the 0.001 grid.
  trade("buy");
  // 0.5 × 1.001, and the commission's 0.1 % of it, rounded up to the step of 0.001; the
  // filters read first (is the debt too small for an order?) serve the close and the
  // opening order too. The opening is sized from the limits read again after the
  // close: 100 USDC and 0.91 × 900, less half a percent.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, kAccount, kAccount, kFilters, kCancel, order_call("BUY", "0.50200000", "AUTO_REPAY"),
                          kAccount, kAccount, "GET /sapi/v1/margin/maxBorrowable asset=USDC&isolatedSymbol=BTCUSDC",
                          "GET /sapi/v1/margin/maxBorrowable asset=BTC&isolatedSymbol=BTCUSDC",
                          order_call("BUY", "0.01400000", "AUTO_BORROW_REPAY"), kAccount));
  const auto lines = log();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "🔁 Closing SHORT...");
  EXPECT_EQ(lines[2], "✅ CLOSE SHORT OK — orderId=77");
  // The 600 ms pause falls between the close and the re-check.
  EXPECT_EQ(clock.slept(), 600ms);
}

// Each case checks only the closing order. The re-check keeps reading the unchanged account, so no
// case reaches an opening.
struct ClosingCase {
  const char* name;
  const char* signal;
  std::string account;  ///< the position before the trade
  CannedReply filters;
  std::string close;  ///< the closing order, or "" for none
};

TEST_F(TradeTest, ClosingQuantitiesGoOnTheStepGridWhenTheFiltersAreKnown) {
  const std::string long_account = isolated_reply("0.25", "0", "0", "5000");
  const std::string short_account = isolated_reply("0", "0.5", "30000", "0");
  // Worked quantities: 0.25 × 0.999 = 0.24975, floored to 0.249; 0.5 × 1.001 / 0.999 = 0.501001…,
  // rounded up to 0.502. Without filters, or with a step of 0, they go out as computed, written
  // with eight decimals. A long of 0.0005 gives 0.0004995, which floors to 0, so nothing is sent.
  const ClosingCase cases[] = {
      {"a long's, down to the step", "sell", long_account,
       CannedReply{200, exchange_info_reply("0.001", "0.001", "0.01")}, order_call("SELL", "0.24900000", "AUTO_REPAY")},
      {"a short's, up to the step", "buy", short_account,
       CannedReply{200, exchange_info_reply("0.001", "0.001", "0.01")}, order_call("BUY", "0.50200000", "AUTO_REPAY")},
      {"a long's without filters, as computed", "sell", long_account, CannedReply{503, "busy"},
       order_call("SELL", "0.24975000", "AUTO_REPAY")},
      {"a short's without filters, as computed", "buy", short_account, CannedReply{503, "busy"},
       order_call("BUY", "0.50100100", "AUTO_REPAY")},
      {"a step of zero, as computed", "buy", short_account,
       CannedReply{200, exchange_info_reply("0", "0", "0.01")}, order_call("BUY", "0.50100100", "AUTO_REPAY")},
      {"a long below one step: nothing to send", "sell", isolated_reply("0.0005", "0", "0", "5000"),
       CannedReply{200, exchange_info_reply("0.001", "0.001", "0.01")}, ""},
  };
  script_flat_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same reply answers every read, the re-check included, so the account never turns flat
    // and every case ends on the not-flat warning.
    fake.on("GET", kAccountPath, CannedReply{200, c.account});
    fake.on("GET", "/api/v3/exchangeInfo", c.filters);
    Access::forget_filters(trader(), "BTCUSDC");  // read anew, as by a new engine
    fake.clear();
    clear_log();
    trade(c.signal);
    // The close is worked out before the cancel, from the filters. A short's are read
    // first to know whether its debt is too small for an order; read, they serve the
    // close, and failed, the close asks again. With nothing to send, nothing is
    // cancelled.
    const bool from_short = std::string(c.signal) == "buy";
    std::vector<std::string> expected = {kTicker, kAccount, kAccount, kFilters};
    // A short's filters are read first, to decide whether its debt is too small for an order. If
    // that read fails, the close asks for them again.
    if (from_short && c.filters.status != 200) expected.push_back(kFilters);
    // With nothing to send, the cancel is skipped as well.
    if (!c.close.empty()) expected.insert(expected.end(), {kCancel, c.close});
    expected.insert(expected.end(), {kAccount, kAccount});  // the re-check: still not flat here
    EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(expected));
    EXPECT_THAT(log().back(), StartsWith("⚠️ Non flat dopo close"));
  }
}

TEST_F(TradeTest, ASellOnAFlatAccountCancelsClosesNothingAndOpensAShortAtOnce) {
  script_flat_account();
  // Queues the five reads: flat up to the opening, and 0.01624 BTC owed after it.
  queue_short_after_open();
  trade("sell");
  // Nothing to close: no closing order and no pause between the cancel and the
  // re-check. Free base 0 plus the 2 BTC limit, less half a percent, is 1.99 BTC, on
  // the grid of 0.00001 (though 1.99 / 0.00001 is 198999.99999999997 in double precision).
  // The protective buys cover the 0.01624 owed after the sell, with the debt's growth
  // and the commission: 0.01624 × 1.001 / 0.999 rounded up to the step.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, kAccount, kAccount, kFilters, kCancel, kAccount, kAccount,
                          order_call("SELL", "1.99000000", "AUTO_BORROW_REPAY"), kAccount,
                          oco_call("BUY", "0.01628000", "60254.82000000", "61724.45000000")));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], kFlatBefore);
  EXPECT_EQ(lines[1], kFlatAfterClose);
  EXPECT_EQ(lines[2], "🔴 OPEN SELL — qty=1.990000 BTC (ALL)");
  EXPECT_EQ(lines[3], "✅ OPEN OK — side=SELL orderId=12345");
  EXPECT_EQ(lines[5], "🛡️🎯 OCO SL/TP: SL=61724.45000000 TP=60254.82000000");
  // Nothing was closed, so the clock never paused before the re-check.
  EXPECT_EQ(clock.slept(), 0us);
  EXPECT_EQ(trader().get_ui_state().last_action, "OPEN SELL");
}

TEST_F(TradeTest, AnExecutedQuantityBelowOneStepGetsNoProtectiveOrderAndIsToldSo) {
  // Floored to the step it is 0: an order the exchange must refuse is not sent.
  script_flat_account();
  // 0.000005 is half the 0.00001 step, so floored to the step it is 0.
  fake.on("POST", kOrderPath,
          CannedReply{200, R"({"orderId":12345,"executedQty":"0.000005","cummulativeQuoteQty":"0.3"})"});
  trade("buy");
  std::vector<std::string> expected = flat_buy_calls();
  expected.push_back(kAccount);
  EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(expected));
  // The warning gives the floored quantity and the pair's minimums as the filters report them.
  EXPECT_EQ(log().back(),
            "⚠️ SL/TP non piazzati: qty=0.00000000 sotto il minimo del pair (minQty=0.00001000 minNotional=0.00000000)");
  // The record keeps what was filled, not the floored size.
  EXPECT_EQ(Access::last_entry(trader()).qty, 0.000005);
  // 0.3 / 0.000005 = 60000.
  EXPECT_DOUBLE_EQ(Access::last_entry(trader()).entry, 0.3 / 0.000005);
}

TEST_F(TradeTest, WithEmailDisabledNoSenderIsMadeAndNothingIsSaidAboutMail) {
  int senders = 0;
  // Counts every call of the factory. Email is left at its default, so the count must stay at
  // zero.
  email_sender = [&senders](const Settings& s) {
    ++senders;
    return EmailSender::from_settings(s);
  };
  script_flat_account();
  trade("buy");
  EXPECT_EQ(senders, 0);
  const auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "🛡️🎯 OCO SL/TP: SL=60744.69000000 TP=62214.32000000");
  // No line may mention mail at all, whether as success or as failure.
  for (const auto& line : lines) EXPECT_EQ(line.find("Email"), std::string::npos) << line;
}

TEST_F(TradeTest, CrossMarginWhenTheModeIsNotExactlyIsolated) {
  // The value must match exactly. "Isolated" with a capital letter selects cross margin, which
  // reads /sapi/v1/margin/account and drops isIsolated from the cancel and from the orders.
  settings["margin_mode"] = "Isolated";
  // Without a stop-loss, only a take-profit follows the opening.
  settings["sl_pct"] = 0.0;
  script_flat_account();
  fake.on("GET", "/sapi/v1/margin/account",
          CannedReply{200, R"({"userAssets":[{"asset":"USDC","free":"100","locked":"0","borrowed":"0","interest":"0"}]})"});
  trade("buy");
  // The take-profit goes out as TAKE_PROFIT_LIMIT, GTC, with price and stopPrice both at 62214.32
  // and AUTO_REPAY.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, "GET /sapi/v1/margin/account", "GET /sapi/v1/margin/account", kFilters,
                          "DELETE /sapi/v1/margin/openOrders symbol=BTCUSDC", "GET /sapi/v1/margin/account",
                          "GET /sapi/v1/margin/account",
                          "POST /sapi/v1/margin/order symbol=BTCUSDC&side=BUY&type=MARKET&quantity=0.01624000&"
                          "sideEffectType=AUTO_BORROW_REPAY",
                          "GET /sapi/v1/margin/account",
                          "POST /sapi/v1/margin/order symbol=BTCUSDC&side=SELL&type=TAKE_PROFIT_LIMIT&timeInForce=GTC&"
                          "quantity=0.01624000&price=62214.32000000&stopPrice=62214.32000000&"
                          "sideEffectType=AUTO_REPAY"));
}

// ---------------------------------------------------------------- failing steps

TEST_F(TradeTest, AnEmptySecretStopsBeforeAnyRequest) {
  // With the secret empty the trade stops before the price read, so the fake records no call at
  // all.
  settings["api_secret"] = "";
  script_flat_account();
  trade("buy");
  EXPECT_THAT(log(), ElementsAre("❌ Trade: API/Secret mancanti."));
  EXPECT_THAT(fake.calls(), IsEmpty());
}

TEST_F(TradeTest, AFailedPriceReadEndsTheTrade) {
  script_flat_account();
  fake.on("GET", "/api/v3/ticker/price", CannedReply{500, "oops"});
  trade("buy");
  // The error quotes the status, its reason and the full URL with the query.
  EXPECT_THAT(log(), ElementsAre("❌ Trade: ticker fail 500 Server Error: Internal Server Error for url: " +
                                 fake.base_url() + "/api/v3/ticker/price?symbol=BTCUSDC"));
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker));
}

TEST_F(TradeTest, AFailedPositionReadEndsTheTradeBeforeAnyCancel) {
  script_flat_account();
  fake.on("GET", kAccountPath, CannedReply{400, R"({"code":-3003,"msg":"Margin account does not exist."})"});
  trade("sell");
  EXPECT_THAT(log(), ElementsAre("❌ Trade: read position fail HTTP 400 /sapi/v1/margin/isolated/account -> "
                                 R"({"code":-3003,"msg":"Margin account does not exist."})"));
  // The first account read fails, so neither a second read nor a cancel follows.
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount));
}

TEST_F(TradeTest, ARefusedCloseEndsTheTradeWithoutARecheck) {
  script_flat_account();
  fake.on("GET", kAccountPath, CannedReply{200, isolated_reply("0.25", "0", "0", "5000")});
  fake.on("POST", kOrderPath, kRefused);
  trade("sell");
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, kAccount, kAccount, kFilters, kCancel,
                          order_call("SELL", "0.24975000", "AUTO_REPAY")));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "🔁 Closing LONG...");
  EXPECT_EQ(lines[2], "❌ Close FAIL: " + kRefusedText);
  // A refused close ends the trade before the pause that would precede the re-check.
  EXPECT_EQ(clock.slept(), 0us);
}

TEST_F(TradeTest, AFailedRecheckEndsTheTrade) {
  script_flat_account();
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.25", "0", "0", "5000")});
  fake.queue("GET", kAccountPath, CannedReply{200, isolated_reply("0.25", "0", "0", "5000")});
  // The third read is the re-check after the close, and it fails.
  fake.queue("GET", kAccountPath, CannedReply{500, R"({"code":-1001,"msg":"Internal error."})"});
  trade("sell");
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre(kTicker, kAccount, kAccount, kFilters, kCancel,
                          order_call("SELL", "0.24975000", "AUTO_REPAY"), kAccount));
  EXPECT_EQ(log().back(),
            R"(❌ Recheck fail: HTTP 500 /sapi/v1/margin/isolated/account -> {"code":-1001,"msg":"Internal error."})");
}

TEST_F(TradeTest, AnAccountNotFlatAfterTheCloseStopsTheTrade) {
  // A long without a base holding: nothing to sell, so nothing is cancelled, and the
  // debt is still there.
  script_flat_account();
  // There is debt but no base, so the position reads long. There is nothing to sell, so neither
  // filters nor cancel are requested, and the re-check still finds the debt.
  fake.on("GET", kAccountPath, CannedReply{200, isolated_reply("0", "0", "0", "5000")});
  trade("sell");
  EXPECT_THAT(fake.calls_without_time(), ElementsAre(kTicker, kAccount, kAccount, kAccount, kAccount));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], StartsWith("📊 AfterClose Portfolio BTCUSDC — pos=LONG"));
  EXPECT_EQ(lines[2], "⚠️ Non flat dopo close (pos=long) — stop.");
  EXPECT_EQ(clock.slept(), 0us);
}

TEST_F(TradeTest, ARefusedOpeningOrderChangesNoRecord) {
  script_flat_account();
  fake.on("POST", kOrderPath, kRefused);
  trade("buy");
  EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(flat_buy_calls()));
  EXPECT_THAT(log(), ElementsAre(kFlatBefore, kFlatAfterClose, "🟢 OPEN BUY — qty=0.016240 BTC (ALL)",
                                 "❌ OPEN FAIL: " + kRefusedText));
  // A refused opening leaves the UI state at its default and the record with no symbol.
  EXPECT_EQ(trader().get_ui_state(), UiState{});
  EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
}

TEST_F(TradeTest, ARefusedOcoFallsBackToASingleStopLossAndLeavesTheTakeProfitOut) {
  // A long's stop-loss holds its base, so a take-profit beside it would be refused; a
  // short's would lock quote again and, both filled, buy the debt back twice.
  struct Case {
    const char* signal;
    std::vector<std::string> orders;
    std::vector<std::string> lines;
  };
  // A long's single stop-loss sells the 0.01624 bought. A short's buys 0.01628, the cover worked
  // out for 0.01624 owed.
  const Case cases[] = {
      {"buy",
       {stop_loss_call("SELL", "0.01624000", "60744.69000000")},
       {"🛡️ SL: 60744.69000000", "⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato"}},
      {"sell",
       {stop_loss_call("BUY", "0.01628000", "61724.45000000")},
       {"🛡️ SL: 61724.45000000", "⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato"}},
  };
  script_flat_account();
  // Every OCO request is refused, so each case falls back to the single order.
  fake.on("POST", kOcoPath, CannedReply{400, R"({"code":-1013,"msg":"OCO not supported."})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    // The previous case's opening makes the engine read the limits again, so the cache is restored
    // for each case.
    prefetched_limits();
    Access::forget_filters(trader(), "BTCUSDC");  // read anew, as by a new engine
    fake.clear();
    clear_log();
    if (std::string(c.signal) == "sell") queue_short_after_open();
    trade(c.signal);
    const auto calls = fake.calls_without_time();
    const auto oco_at = std::find_if(calls.begin(), calls.end(),
                                     [](const std::string& call) { return call.find(kOcoPath) != std::string::npos; });
    ASSERT_NE(oco_at, calls.end());
    // After the refused OCO, the only request is the single stop-loss. No take-profit follows.
    EXPECT_THAT(std::vector<std::string>(oco_at + 1, calls.end()), ElementsAreArray(c.orders));
    const auto lines = log();
    ASSERT_GE(lines.size(), 5u);
    // Skips the first five lines: Before, AfterClose, the opening, OPEN OK and AfterOpen.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 5, lines.end()), ElementsAreArray(c.lines));
  }
}

TEST_F(TradeTest, AnOcoWhoseOutcomeIsUnknownIsLookedForBeforeAnySingleOrder) {
  // After an OCO whose answer is lost, this read of the open orders decides what is sent next.
  const std::string kOpenOrders = "GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
  struct Case {
    const char* name;
    CannedReply oco;
    CannedReply open_orders;
    std::vector<std::string> after_oco;  ///< the requests after the OCO
    std::vector<std::string> lines;      ///< the lines after the opening's portfolio line
  };
  const CannedReply unavailable{503, "Service Unavailable", "text/plain"};
  // In these cases the listed side may be upper or lower case. A SELL order in the list counts as
  // the long's pair standing, while a BUY LIMIT does not, so the single stop-loss follows. If the
  // list cannot be read, nothing more is sent and the orders are reported as unverified.
  const Case cases[] = {
      {"a server error, and the pair stands", unavailable,
       CannedReply{200, R"([{"orderId":1,"side":"SELL","type":"STOP_LOSS_LIMIT"},
                           {"orderId":2,"side":"SELL","type":"LIMIT_MAKER"}])"},
       {kOpenOrders},
       {"🛡️🎯 OCO SL/TP: esito incerto, ordini aperti presenti"}},
      {"the connection lost, and the pair stands", CannedReply{.hang_up_silently = true},
       CannedReply{200, R"([{"orderId":1,"side":"sell","type":"STOP_LOSS_LIMIT"}])"},
       {kOpenOrders},
       {"🛡️🎯 OCO SL/TP: esito incerto, ordini aperti presenti"}},
      {"a server error, and nothing on the closing side", unavailable,
       CannedReply{200, R"([{"orderId":1,"side":"BUY","type":"LIMIT"}])"},
       {kOpenOrders, stop_loss_call("SELL", "0.01624000", "60744.69000000")},
       {"🛡️ SL: 60744.69000000", "⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato"}},
      {"an order list that cannot be read", unavailable, CannedReply{500, R"({"code":-1001,"msg":"Internal error."})"},
       {kOpenOrders},
       {R"(⚠️ SL/TP non verificati: HTTP 500 /sapi/v1/margin/openOrders -> {"code":-1001,"msg":"Internal error."})"}},
  };
  script_flat_account();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("POST", kOcoPath, c.oco);
    fake.on("GET", "/sapi/v1/margin/openOrders", c.open_orders);
    prefetched_limits();
    Access::forget_filters(trader(), "BTCUSDC");  // read anew, as by a new engine
    fake.clear();
    clear_log();
    trade("buy");
    std::vector<std::string> expected = flat_buy_calls();
    expected.insert(expected.end(), {kAccount, oco_call("SELL", "0.01624000", "62214.32000000", "60744.69000000")});
    expected.insert(expected.end(), c.after_oco.begin(), c.after_oco.end());
    EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(expected));
    const auto lines = log();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 5, lines.end()), ElementsAreArray(c.lines));
  }
}

TEST_F(TradeTest, ALongsTakeProfitFollowsItsSingleStopLossOnlyWhenThatWasRefused) {
  // A refused stop-loss holds nothing, so the take-profit may sell the base; one that
  // may stand (its answer lost) would make the take-profit a sell that must be refused.
  struct Case {
    const char* name;
    CannedReply stop_loss;
    std::string error;
    bool take_profit;
  };
  const Case cases[] = {
      {"refused", kRefused, kRefusedText, true},
      {"answered 503", CannedReply{503, "busy", "text/plain"}, "HTTP 503 /sapi/v1/margin/order -> busy", false},
  };
  script_flat_account();
  fake.on("POST", kOcoPath, CannedReply{400, R"({"code":-1013,"msg":"OCO not supported."})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three replies are queued on the order path, in send order: the opening, the single
    // stop-loss, then the take-profit if it goes out.
    fake.queue("POST", kOrderPath,
               CannedReply{200, R"({"orderId":12345,"executedQty":"0.01624000","cummulativeQuoteQty":"994.49"})"});
    fake.queue("POST", kOrderPath, c.stop_loss);
    fake.queue("POST", kOrderPath, CannedReply{200, R"({})"});  // the take-profit, if it is sent
    prefetched_limits();
    Access::forget_filters(trader(), "BTCUSDC");  // read anew, as by a new engine
    fake.clear();
    clear_log();
    trade("buy");
    std::vector<std::string> orders = {stop_loss_call("SELL", "0.01624000", "60744.69000000")};
    // The "SL:" line is logged before the stop-loss's outcome is known. Its failure follows on the
    // next line.
    std::vector<std::string> lines = {"🛡️ SL: 60744.69000000", "⚠️ SL/TP non piazzati: " + c.error};
    if (c.take_profit) {
      orders.push_back(take_profit_call("SELL", "0.01624000", "62214.32000000"));
      lines.push_back("🎯 TP: 62214.32000000");
    }
    const auto calls = fake.calls_without_time();
    ASSERT_GE(calls.size(), orders.size());
    // Only the last requests are compared, as many as the expected orders.
    EXPECT_THAT(std::vector<std::string>(calls.end() - static_cast<long>(orders.size()), calls.end()),
                ElementsAreArray(orders));
    const auto logged = log();
    ASSERT_GE(logged.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(logged.begin() + 5, logged.end()), ElementsAreArray(lines));
  }
}

TEST_F(TradeTest, AStopLossAloneGoesOutAsOneOrderAndItsRefusalIsLogged) {
  // With no take-profit, the stop-loss goes out alone, as a single order rather than an OCO.
  settings["tp_pct"] = 0.0;
  script_flat_account();
  fake.queue("POST", kOrderPath,
             CannedReply{200, R"({"orderId":12345,"executedQty":"0.01624000","cummulativeQuoteQty":"994.49"})"});
  fake.queue("POST", kOrderPath, kRefused);
  trade("buy");
  EXPECT_EQ(fake.calls_without_time().back(), stop_loss_call("SELL", "0.01624000", "60744.69000000"));
  const auto lines = log();
  // The seven lines are the usual five, the SL line and its refusal. The refusal is the last.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "🛡️ SL: 60744.69000000");
  EXPECT_EQ(lines[6], "⚠️ SL/TP non piazzati: " + kRefusedText);
}

TEST_F(TradeTest, FiltersUnreadableForTheProtectiveOrdersAreLogged) {
  // The sizing goes on without filters; the protective orders do not.
  script_flat_account();
  // Every filters read fails, so sizing goes unstepped: 995 / 61234.567 = 0.016249…, logged as
  // 0.016249.
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{503, "busy"});
  trade("buy");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "🟢 OPEN BUY — qty=0.016249 BTC (ALL)");
  EXPECT_EQ(lines[5], "⚠️ SL/TP non piazzati: 503 Server Error: Service Unavailable for url: " + fake.base_url() +
                          "/api/v3/exchangeInfo?symbol=BTCUSDC");
  // The protective step reads the filters again, fails and sends no order, so that read is the
  // last request.
  EXPECT_EQ(fake.calls_without_time().back(), kFilters);
}

TEST_F(TradeTest, AReplyWithoutAnExecutedQuantityGetsNoProtectiveOrders) {
  script_flat_account();
  // The order id is a string, and it is quoted as given.
  fake.on("POST", kOrderPath, CannedReply{200, R"({"orderId":"abc-1"})"});
  trade("buy");
  std::vector<std::string> expected = flat_buy_calls();
  expected.push_back(kAccount);
  EXPECT_THAT(fake.calls_without_time(), ElementsAreArray(expected));
  EXPECT_EQ(log()[3], "✅ OPEN OK — side=BUY orderId=abc-1");
  const LastEntry& entry = Access::last_entry(trader());
  EXPECT_EQ(entry.qty, 0.0);
  EXPECT_EQ(entry.entry, 61234.567);
}

TEST_F(TradeTest, AnErrorInThePreparationReachesTheWorkerLoop) {
  script_flat_account();
  // Reading the settings throws, so execute_trade lets the Error out before any request is made.
  settings_error = "settings unreadable";
  EXPECT_THROW(trade("buy"), Error);
  EXPECT_THAT(fake.calls(), IsEmpty());
}

}  // namespace
}  // namespace korvex::testing
