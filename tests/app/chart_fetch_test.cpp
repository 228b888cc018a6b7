/*
 * Tests the chart's candle fetch from end to end. parse_klines turns an exchange candle list into
 * a ChartResult of open times and closes, keeping usable candles in order. fetch_chart_data sends
 * one unsigned GET to a FakeHttpServer. run_chart_worker puts exactly one result into a
 * ChartShared queue and clears its fetching flag. The ChartPause fixture checks that a pause after
 * HTTP 429 is shared through exchange_clock, so a pause the chart meets also holds for the margin
 * client, which logs it. Every failure path must give the same record: the symbol with both lists
 * absent.
 */
#include "app/chart_fetch.hpp"

#include "binance_margin/rate_limit.hpp"
#include "platform/error.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/repro.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex {
namespace {

using testing::CannedReply;
using testing::FakeHttpServer;
using testing::SeenRequest;
using ::testing::ElementsAre;

using Times = std::vector<std::int64_t>;
using Closes = std::vector<double>;

// An empty ca_file leaves only the system's authorities trusted, which the certificate test relies
// on to see the test certificate refused.
ExchangeEndpoint endpoint_of(const FakeHttpServer& server, const std::string& ca_file = "") {
  ExchangeEndpoint e;
  e.base_url = server.base_url();
  e.ca_file = ca_file;
  return e;
}

// Both lists are nullopt rather than empty. This keeps a failed fetch apart from an empty candle
// list, which parses to two present but empty vectors.
ChartResult failure(const std::string& symbol) { return ChartResult{symbol, std::nullopt, std::nullopt}; }

// ---------------------------------------------------------------------------
// Reading the candle list

struct KlineCase {
  // Shown through SCOPED_TRACE, so a failing row names its case.
  const char* name;
  // The raw JSON body, as the exchange would send it.
  const char* answer;
  // Expected open times and closes of the candles that survive, in the order of the answer.
  Times times;
  Closes closes;
};

// A candle counts only if it is a list of at least five entries, index 0 is an integer open time
// in milliseconds within the years 1 to 9999, and index 4 reads as a decimal number. Otherwise
// only that candle drops. Fractions are cut toward zero, so -5.9 gives -5. Text open times may
// carry spaces, a sign and single underscores between digits: " +17_000 " gives 17000, but "1__0"
// and "_1" are refused. The last row keeps -62135596800000 and 253402300799999 and drops the
// values one millisecond beyond each.
const KlineCase kKlineCases[] = {
    {"text closes as the exchange sends them", R"([[1700000000000,"1","2","0.5","42.5","9"],[1700000300000,"1","2","0.5","43","9"]])",
     {1700000000000, 1700000300000}, {42.5, 43.0}},
    {"numbers everywhere", R"([[1,0,0,0,5],[2,0,0,0,6.25]])", {1, 2}, {5.0, 6.25}},
    {"empty list", "[]", {}, {}},
    {"a null or non-numeric close drops that candle only",
     R"([[1,0,0,0,null],[2,0,0,0,"abc"],[3,0,0,0,"7"],[4,0,0,0,[]]])", {3}, {7.0}},
    {"fewer than five entries", R"([[1,0,0,0],[2,0,0,0,"8"],[]])", {2}, {8.0}},
    {"elements that are no list", R"([{"0":1,"4":"2"},"123456",17,null,[5,0,0,0,"9"]])", {5}, {9.0}},
    {"open time with a fraction is cut toward zero", R"([[1700000000000.9,0,0,0,1],[-5.9,0,0,0,2]])",
     {1700000000000, -5}, {1.0, 2.0}},
    {"open time as decimal integer text", R"([["1700000000000",0,0,0,1],[" +17_000 ",0,0,0,2],["-3",0,0,0,3]])",
     {1700000000000, 17000, -3}, {1.0, 2.0, 3.0}},
    {"open time text that is no integer", R"([["1.5",0,0,0,1],["abc",0,0,0,2],["1__0",0,0,0,3],["",0,0,0,4],["_1",0,0,0,5]])",
     {}, {}},
    {"open time that is no number", R"([[true,0,0,0,1],[null,0,0,0,2],[[1],0,0,0,3]])", {}, {}},
    {"open time beyond 64 bits", R"([[9223372036854775808,0,0,0,1],["99999999999999999999",0,0,0,2],[1e300,0,0,0,3]])",
     {}, {}},
    {"close texts read as decimal numbers", R"([[1,0,0,0," 1e3 "],[2,0,0,0,"-0.5"],[3,0,0,0,"+.25"]])", {1, 2, 3},
     {1000.0, -0.5, 0.25}},
    {"a boolean close is no number", R"([[1,0,0,0,true]])", {}, {}},
    {"extra entries are ignored", R"([[1,"x","y","z",2,"w",{"k":1}]])", {1}, {2.0}},
    {"open time outside the years 1 to 9999",
     R"([[-9223372036854775808,0,0,0,1],[-62135596800001,0,0,0,2],[-62135596800000,0,0,0,3],)"
     R"([253402300799999,0,0,0,4],[253402300800000,0,0,0,5],[9223372036854775807,0,0,0,6],[-1e18,0,0,0,7]])",
     {-62135596800000, 253402300799999}, {3.0, 4.0}},
};

// Every case must parse as a success, with both lists present; only then are they compared
// exactly.
TEST(ChartKlines, UsableCandlesKeepTheirOrderAndTheRestIsLeftOut) {
  for (const auto& c : kKlineCases) {
    SCOPED_TRACE(c.name);
    const ChartResult r = parse_klines("BTCUSDC", Json::parse(c.answer));
    EXPECT_EQ(r.symbol, "BTCUSDC");
    ASSERT_TRUE(r.open_times && r.closes);
    EXPECT_EQ(*r.open_times, c.times);
    EXPECT_EQ(*r.closes, c.closes);
  }
}

// 288 candles five minutes apart make 24 hours. Each row has the full twelve entries, open times
// step by 300000 ms, and closes run from 100.5 to 100 + 287 + 0.5 = 387.5.
TEST(ChartKlines, AFullDayOf288CandlesComesThroughWhole) {
  Json answer = Json::array();
  for (int i = 0; i < 288; ++i) {
    answer.push_back(Json::array({1700000000000 + i * 300000, "1", "2", "0.5", std::to_string(100 + i) + ".5", "9",
                                  1700000000000 + i * 300000 + 299999, "0", 3, "0", "0", "0"}));
  }
  const ChartResult r = parse_klines("ETHUSDC", answer);
  ASSERT_EQ(r.open_times->size(), 288u);
  ASSERT_EQ(r.closes->size(), 288u);
  EXPECT_EQ(r.open_times->front(), 1700000000000);
  EXPECT_EQ(r.open_times->back(), 1700000000000 + 287 * 300000);
  EXPECT_EQ(r.closes->front(), 100.5);
  EXPECT_EQ(r.closes->back(), 387.5);
}

TEST(ChartKlines, AnOpenTimeAtTheMostNegative64BitValueIsLeftOut) {
  // The stored input has a candle at the lowest 64-bit open time next to a usable one. Only the
  // usable one may survive.
  const ChartResult r = parse_klines("BTCUSDC", Json::parse(testing::repro_input("klines_min_open_time.json")));
  EXPECT_EQ(r, (ChartResult{"BTCUSDC", Times{1700000000000}, Closes{2.5}}));
}

// When the top level is not a JSON array, parse_klines throws instead of returning the failure
// record. This holds for an error object, null, a string that looks like a list, and a number. The
// worker tests show such a body ends as the failure record.
TEST(ChartKlines, AnAnswerThatIsNoListIsRefused) {
  for (const char* answer : {R"({"code":-1121,"msg":"Invalid symbol."})", "null", "\"[]\"", "3"}) {
    SCOPED_TRACE(answer);
    EXPECT_THROW((void)parse_klines("X", Json::parse(answer)), Error);
  }
}

// ---------------------------------------------------------------------------
// The request

TEST(ChartFetch, AsksForOneDayOfFiveMinuteCandlesWithoutAnyKey) {
  // Every request gets the same one-candle 200 reply, whatever it asks for.
  FakeHttpServer server([](const SeenRequest&) { return CannedReply{200, R"([[1,0,0,0,"2"]])"}; });
  // A symbol with a space, '&' and '=' checks that it goes out as one encoded value.
  const ChartResult r = fetch_chart_data(endpoint_of(server), "BTC USDC&limit=1");
  EXPECT_EQ(r, (ChartResult{"BTC USDC&limit=1", Times{1}, Closes{2.0}}));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v3/klines");
  // The pair is encoded as one value: it cannot add or change a parameter.
  EXPECT_EQ(seen[0].query, "symbol=BTC+USDC%26limit%3D1&interval=5m&limit=288");
  // The parameters must be exactly these three, in this order.
  EXPECT_THAT(seen[0].keys(), ElementsAre("symbol", "interval", "limit"));
  EXPECT_EQ(seen[0].param("symbol"), "BTC USDC&limit=1");
  // Candles are public data: no key header, no signature, no timestamp and no body.
  EXPECT_FALSE(seen[0].has_header("x-mbx-apikey"));
  EXPECT_FALSE(seen[0].has_param("signature"));
  EXPECT_FALSE(seen[0].has_param("timestamp"));
  EXPECT_EQ(seen[0].body, "");
}

// Anything but a 200 carrying a candle list must fail. That includes a 201 or a 302 holding
// candles, 100,000 nested brackets, a dropped connection and a reply held 1500 ms. Each case must
// leave exactly one failure record and fetching false.
TEST(ChartFetch, EveryFailureGivesTheFailureRecordAndTheWorkerClearsItsFlag) {
  const struct {
    const char* name;
    CannedReply reply;
  } cases[] = {
      {"refused pair", CannedReply{400, R"({"code":-1121,"msg":"Invalid symbol."})"}},
      {"client error with a list body", CannedReply{404, "[[1,0,0,0,1]]"}},
      {"server error", CannedReply{500, "[]"}},
      {"redirect with a candle list",
       CannedReply{302, "[[1,0,0,0,1]]", "application/json", {}, false, false, false,
                   {{"Location", "https://elsewhere.invalid/api/v3/klines"}}}},
      {"created with a candle list", CannedReply{201, "[[1,0,0,0,1]]"}},
      {"unavailable", CannedReply{503, "busy", "text/plain"}},
      {"body that is no JSON", CannedReply{200, "<html>maintenance</html>", "text/html"}},
      {"JSON that is no list", CannedReply{200, R"({"data":[]})"}},
      {"empty body", CannedReply{200, ""}},
      {"lists nested 100,000 deep", CannedReply{200, std::string(100'000, '[') + std::string(100'000, ']')}},
      {"connection closed without an answer", CannedReply{200, "[]", "application/json", {}, true}},
      {"no data within the time-out", CannedReply{200, "[]", "application/json", std::chrono::milliseconds(1500)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and ChartShared for each case, so neither requests nor records carry over
    // between cases.
    FakeHttpServer server([&](const SeenRequest&) { return c.reply; });
    ChartShared shared;
    // Set as a caller would before starting the worker; the worker must clear it on every path.
    shared.fetching = true;
    // A 400 ms time-out is well below the 1500 ms delay of the slow case, so that case fails by
    // time-out.
    run_chart_worker(shared, endpoint_of(server), "BTCUSDC", std::chrono::milliseconds(400));
    EXPECT_FALSE(shared.fetching);
    EXPECT_EQ(shared.queue.get_nowait(), failure("BTCUSDC"));
    // get_nowait took the only record; a second record would show a duplicate post.
    EXPECT_EQ(shared.queue.size(), 0u);
  }
}

TEST(ChartFetch, NoServerGivesTheFailureRecordAndSuccessIsQueuedBeforeTheFlagClears) {
  ChartShared shared;
  shared.fetching = true;
  ExchangeEndpoint nowhere;
  // The test relies on nothing answering at loopback port 9, so the connection itself fails.
  nowhere.base_url = "http://127.0.0.1:9";
  run_chart_worker(shared, nowhere, "BTCUSDC");
  EXPECT_FALSE(shared.fetching);
  EXPECT_EQ(shared.queue.get_nowait(), failure("BTCUSDC"));

  // The same ChartShared is reused, so the first record must already be gone and a success must
  // carry both lists.
  FakeHttpServer server([](const SeenRequest&) { return CannedReply{200, R"([[1,0,0,0,"2.5"],[2,0,0,0,"3"]])"}; });
  shared.fetching = true;
  run_chart_worker(shared, endpoint_of(server), "ETHUSDC");
  EXPECT_FALSE(shared.fetching);
  EXPECT_EQ(shared.queue.get_nowait(), (ChartResult{"ETHUSDC", Times{1, 2}, Closes{2.5, 3.0}}));
}

TEST(ChartFetch, TheExchangesCertificateIsVerified) {
  testing::TestCa ca;
  const auto cert = ca.issue("127.0.0.1");
  FakeHttpServer server([](const SeenRequest&) { return CannedReply{200, R"([[1,0,0,0,"2"]])"}; },
                        testing::TlsFiles{cert.cert_path, cert.key_path});
  // Trusting the test authority's file, the TLS fetch succeeds.
  EXPECT_EQ(fetch_chart_data(endpoint_of(server, ca.ca_file()), "BTCUSDC"),
            (ChartResult{"BTCUSDC", Times{1}, Closes{2.0}}));
  // Trusting only the system's authorities, the test certificate is refused.
  EXPECT_EQ(fetch_chart_data(endpoint_of(server), "BTCUSDC"), failure("BTCUSDC"));
}

// ---------------------------------------------------------------------------
// The exchange's pause

class ChartPause : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exchange clock state is process-wide, so it is reset here, or a pause left by an earlier
    // test would refuse these requests.
    exchange_clock::reset();
    exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());
    // The fake answers only candles and the ticker price, each with a fixed reply.
    fake.on("GET", "/api/v3/klines", CannedReply{200, R"([[1,0,0,0,"2"]])"});
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"price":"65000.5"})"});
  }
  // Reset again so this fixture's 429 pause cannot reach later tests.
  void TearDown() override { exchange_clock::reset(); }

  // Members start in declaration order: the authority, then the certificate it issues, then the
  // fake exchange serving and trusting them.
  testing::TestCa ca;
  testing::CertFiles cert = ca.issue("127.0.0.1");
  testing::FakeExchange fake{"test-secret", testing::TlsFiles{cert.cert_path, cert.key_path}, ca.ca_file()};
  // A manual clock, so the pause end printed in the messages is exact and the pause passes only
  // when the test advances it.
  ManualClock clock{utc_time(2026, 3, 2, 12, 4, 0)};
};

TEST_F(ChartPause, APauseTheChartMetFirstHoldsForEveryoneAndTheNextClientCallLogsIt) {
  const ExchangeEndpoint endpoint = fake.endpoint(&clock);
  // Only one request is ever limited: limited_requests() ends at 1.
  fake.limit_requests(429, 30, clock);
  // The chart meets the 429 first and gets the failure record. The pause it records is shared, so
  // the client built afterwards also obeys it.
  EXPECT_EQ(fetch_chart_data(endpoint, "BTCUSDC"), failure("BTCUSDC"));
  EXPECT_EQ(fake.requests().size(), 1U);

  std::vector<std::string> lines;
  BinanceMarginClient client("test-key", "test-secret", [&](const std::string& line) { lines.push_back(line); },
                             endpoint);
  // 29 seconds in, one second short of the pause end, which the expected message puts 30 seconds
  // after the clock's start.
  clock.advance(std::chrono::seconds(29));
  // Two rounds show that both callers are refused without sending anything and that the pause line
  // is logged only once.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT([&] { (void)client.ticker_price("BTCUSDC"); },
                ::testing::ThrowsMessage<Error>(
                    "exchange in pausa fino a 2026-03-02T12:04:30+00:00 (HTTP 429): richiesta non inviata"));
    EXPECT_EQ(fetch_chart_data(endpoint, "BTCUSDC"), failure("BTCUSDC"));
  }
  const std::string begin =
      "⚠️ Exchange HTTP 429: pausa fino a 2026-03-02T12:04:30+00:00, nessuna richiesta all'exchange prima.";
  EXPECT_THAT(lines, ElementsAre(begin));
  EXPECT_EQ(fake.requests().size(), 1U);

  // At exactly 30 seconds the pause is over and requests go out again.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(fetch_chart_data(endpoint, "BTCUSDC"), (ChartResult{"BTCUSDC", Times{1}, Closes{2.0}}));
  EXPECT_THAT(lines, ElementsAre(begin));  // the chart has no log: the line waits for a client
  // The first client call after the pause sends the request and logs the resume line.
  EXPECT_EQ(client.ticker_price("BTCUSDC"), 65000.5);
  EXPECT_THAT(lines, ElementsAre(begin, "✅ Exchange: richieste riprese dopo la pausa."));
  EXPECT_EQ(fake.limited_requests(), 1);
}

}  // namespace
}  // namespace korvex
