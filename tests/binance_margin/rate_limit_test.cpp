/*
 * Tests how answers of HTTP 429 and 418 pause every client of the process. pause_end_of turns a
 * status, a Retry-After value and a body into the end of the pause. The fixture tests run over
 * HTTPS against a FakeExchange served with a certificate from a test CA, with time taken from a
 * ManualClock. After a limiting answer, every client refuses each request locally until the end.
 * The first client that has a log writes one begin line, and the first successful request after
 * the end, from a client with a log, writes one resumed line. The pause state is process-wide and
 * exchange_clock::reset clears it, so each fixture calls it in SetUp and TearDown.
 */
#include "binance_margin/rate_limit.hpp"

#include "binance_margin/client.hpp"
#include "platform/error.hpp"
#include "platform/iso_time.hpp"
#include "support/fake_exchange.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace korvex {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::CannedReply;
using testing::FakeExchange;

// ---------------------------------------------------------------- reading an answer

const WallTime kNow = utc_time(2026, 3, 2, 12, 4, 0, 250'000);

// Builds the exchange's ban message around the given end text. pause_end_of reads that end only
// for a 418 whose Retry-After is missing or unreadable.
std::string ban_body(const std::string& until) {
  return R"({"code":-1003,"msg":"Way too much request weight used; IP banned until )" + until +
         R"(. Please use WebSocket Streams for live updates to avoid bans."})";
}

// Gives whole milliseconds since the epoch as decimal text, the form the ban message uses for its
// end.
std::string ms_text(WallTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

TEST(PauseEndOf, AnAnswerGivesTheEndOfItsPause) {
  const WallTime ban_end = utc_time(2026, 3, 2, 12, 9, 0, 123'000);
  // From the rows: 259199 s passes through, while 259200 s and anything longer give the cap. "date
  // a second past the cap" lands 0.75 s past it, because kNow carries 250 ms.
  const WallTime cap = kNow + MAX_EXCHANGE_PAUSE;
  struct Case {
    const char* name;
    long status;
    std::string retry_after;
    std::string body;
    std::optional<WallTime> end;
  };
  // Retry-After, as seconds or as an HTTP-date in either form, is read first. The ban message is
  // read only for a 418 and only when Retry-After gives nothing: "418 with Retry-After" ends 120 s
  // after now, though its body names another end. An end that is not later than now, or that
  // cannot be read, falls back to 1 min for 429 and 2 min for 418. "date of now" is 250 ms before
  // kNow, so it falls back too.
  const Case cases[] = {
      {"429 with Retry-After", 429, "30", "", kNow + 30s},
      {"418 with Retry-After", 418, "120", ban_body(ms_text(ban_end)), kNow + 120s},
      {"blanks around the seconds", 429, " \t45 ", "", kNow + 45s},
      {"418 naming its end in the message only", 418, "", ban_body(ms_text(ban_end)), ban_end},
      {"418 with nothing", 418, "", "", kNow + 2min},
      {"418 whose body is not the exchange's", 418, "", "<html>banned until 1772453340000</html>", kNow + 2min},
      {"429 with nothing", 429, "", "", kNow + 1min},
      {"429 does not read a ban message", 429, "", ban_body(ms_text(ban_end)), kNow + 1min},
      {"HTTP-date", 429, "Mon, 02 Mar 2026 12:05:30 GMT", "", utc_time(2026, 3, 2, 12, 5, 30)},
      {"obsolete HTTP-date", 418, "Monday, 02-Mar-26 12:05:30 GMT", "", utc_time(2026, 3, 2, 12, 5, 30)},
      {"unreadable Retry-After, then the message", 418, "soon", ban_body(ms_text(ban_end)), ban_end},
      // A time that is not later than now, or unreadable, falls back to the default.
      {"zero seconds", 429, "0", "", kNow + 1min},
      {"negative seconds", 429, "-30", "", kNow + 1min},
      {"seconds with a fraction", 418, "30.5", "", kNow + 2min},
      {"seconds and a word", 429, "30 s", "", kNow + 1min},
      {"garbage", 429, "\x01\xff{}", "", kNow + 1min},
      {"a zero byte in a date", 429, std::string("Mon, 02 Mar 2026 12:05:30 GMT\0x", 31), "", kNow + 1min},
      {"date in the past", 429, "Sun, 06 Nov 1994 08:49:37 GMT", "", kNow + 1min},
      {"date of now", 429, "Mon, 02 Mar 2026 12:04:00 GMT", "", kNow + 1min},
      {"ban end in the past", 418, "", ban_body(ms_text(kNow - 1s)), kNow + 2min},
      {"ban end that is no number", 418, "", ban_body("tomorrow"), kNow + 2min},
      {"ban end that is negative", 418, "", ban_body("-1772453340000"), kNow + 2min},
      // Absurd values stop at the cap.
      {"just under the cap", 429, "259199", "", kNow + 259199s},
      {"the cap", 429, "259200", "", cap},
      {"over the cap", 418, "259201", "", cap},
      {"seconds beyond 64 bits", 429, std::string(400, '9'), "", cap},
      {"date years ahead", 429, "Fri, 31 Dec 9999 23:59:59 GMT", "", cap},
      {"ban end years ahead", 418, "", ban_body("99999999999999"), cap},
      {"ban end beyond 64 bits", 418, "", ban_body(std::string(400, '9')), cap},
      {"ban end a millisecond past the cap", 418, "", ban_body(ms_text(cap + 1ms)), cap},
      {"date a second past the cap", 429, "Thu, 05 Mar 2026 12:04:01 GMT", "", cap},
      // Only 429 and 418 ask for a pause.
      {"200", 200, "30", "", std::nullopt},
      {"503 with Retry-After", 503, "30", "", std::nullopt},
      {"400 with the ban's code", 400, "", ban_body(ms_text(ban_end)), std::nullopt},
      {"no answer", 0, "30", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional is expected for every status but 429 and 418, including 0 for no answer,
    // even when Retry-After has a value.
    EXPECT_EQ(pause_end_of(c.status, c.retry_after, c.body, kNow), c.end);
  }
}

// ---------------------------------------------------------------- the pause over HTTPS

constexpr const char* kAccountPath = "/sapi/v1/margin/account";
// This is the exact resumed line that clients log once a pause is over.
constexpr const char* kResumed = "✅ Exchange: richieste riprese dopo la pausa.";

class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_clock::reset();
    fake.on("GET", kAccountPath, CannedReply{200, R"({"ok":true})"});
    fake.on("POST", "/sapi/v1/margin/order", CannedReply{200, R"({"orderId":1})"});
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"symbol":"BTCUSDC","price":"65000.5"})"});
    fake.on("GET", "/api/v3/klines", CannedReply{200, "[]"});
    // The clock counts as synchronised: no request but the test's own.
    exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());
  }
  void TearDown() override { exchange_clock::reset(); }

  // Each call builds a new client whose log lines go to lines. All clients share the process-wide
  // pause.
  BinanceMarginClient client() {
    return BinanceMarginClient("test-key", "test-secret", [this](const std::string& line) { log(line); },
                               fake.endpoint(&clock));
  }
  BinanceMarginClient client_without_log() {
    return BinanceMarginClient("test-key", "test-secret", {}, fake.endpoint(&clock));
  }
  // The lock is needed because ManyThreadsWriteOneBeginLineAndOneResumeLine logs from eight
  // threads at once.
  void log(const std::string& line) {
    std::lock_guard lock(lines_mutex);
    lines.push_back(line);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(lines_mutex);
    return lines;
  }
  // The begin line names the status, marks a 418 as an IP ban, and gives the end as ISO UTC text.
  static std::string begin_line(long status, const std::string& until) {
    return "⚠️ Exchange HTTP " + std::to_string(status) + (status == 418 ? " (IP bannato)" : "") +
           ": pausa fino a " + until + ", nessuna richiesta all'exchange prima.";
  }
  // This is the text of a request refused locally while the pause lasts. No request reaches the
  // fake.
  static std::string refusal(long status, const std::string& until) {
    return "exchange in pausa fino a " + until + " (HTTP " + std::to_string(status) + "): richiesta non inviata";
  }

  testing::TestCa ca;
  testing::CertFiles cert = ca.issue("127.0.0.1");
  // The fake serves TLS with a certificate for 127.0.0.1. It checks signatures with the same
  // secret the clients use.
  FakeExchange fake{"test-secret", testing::TlsFiles{cert.cert_path, cert.key_path}, ca.ca_file()};
  ManualClock clock{utc_time(2026, 3, 2, 12, 4, 0)};
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

// Every way a client reaches the exchange.
struct Path {
  const char* name;
  std::function<void(BinanceMarginClient&)> call;
};
// The list holds every kind of call. A call that skipped the pause check would send a request, and
// the request counts in the tests would catch it.
const Path kPaths[] = {
    {"signed read", [](BinanceMarginClient& c) { (void)c.margin_account_cross(); }},
    {"order", [](BinanceMarginClient& c) { (void)c.market_buy_qty("BTCUSDC", 0.001, true, true, true); }},
    {"public read", [](BinanceMarginClient& c) { (void)c.ticker_price("BTCUSDC"); }},
    {"candles", [](BinanceMarginClient& c) { (void)c.klines_1d("BTCUSDC"); }},
    {"server time", [](BinanceMarginClient& c) { (void)c._server_time(); }},
};

TEST_F(RateLimitTest, NoRequestGoesOutUntilTheAnswersTimeAndTheFirstSuccessAfterItIsLogged) {
  const struct {
    int status;
    int seconds;
    const char* until;
  } cases[] = {{429, 30, "2026-03-02T12:04:30+00:00"}, {418, 120, "2026-03-02T12:06:00+00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Both cases share one fixture, so the clock, the pause, the fake and the lines are set back
    // for each case.
    clock.set(utc_time(2026, 3, 2, 12, 4, 0));
    exchange_clock::reset();
    exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());
    fake.clear();
    lines.clear();
    auto cl = client();
    // From now on the fake answers with this status and a Retry-After of this many seconds.
    fake.limit_requests(c.status, c.seconds, clock);
    try {
      (void)cl.margin_account_cross();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The answer itself fails the call as any refusal of the exchange does.
      EXPECT_THAT(e.what(), ::testing::StartsWith("HTTP " + std::to_string(c.status) + " " + kAccountPath +
                                                  R"( -> {"code":-1003,)"));
      EXPECT_EQ(e.outcome(), RequestOutcome::Refused);
    }
    EXPECT_THAT(logged(), ElementsAre(begin_line(c.status, c.until)));
    // Only the request that met the limit was sent.
    ASSERT_EQ(fake.requests().size(), 1U);

    const WallTime start = clock.now();
    // The checks run at the start and 1 µs before the end. Both must be refused locally.
    for (const auto later : {0us, std::chrono::microseconds(c.seconds * 1'000'000 - 1)}) {
      clock.set(start + later);
      for (const Path& p : kPaths) {
        SCOPED_TRACE(p.name);
        try {
          p.call(cl);
          ADD_FAILURE() << "no error";
        } catch (const Error& e) {
          EXPECT_EQ(e.what(), refusal(c.status, c.until));
          EXPECT_EQ(e.outcome(), RequestOutcome::Refused);
        }
      }
      // The clock is not asked, and that is no failure of it.
      exchange_clock::GLOBAL_TIME_SYNC_AT.store(0.0);
      // With the sync time cleared, sync_time would normally ask the server. During the pause it
      // sends nothing and throws nothing, with or without force.
      cl.sync_time();
      cl.sync_time(true);
      // A new client meets the same pause.
      auto other = client();
      // A client built after the pause began is refused too, so the pause is not held per client.
      EXPECT_THROW((void)other.ticker_price("BTCUSDC"), Error);
      // Restoring the sync time keeps the next loop's calls from starting a sync request.
      exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());
    }
    // Nothing was sent and nothing more was logged while the pause lasted.
    EXPECT_EQ(fake.requests().size(), 1U);
    EXPECT_THAT(logged(), ElementsAre(begin_line(c.status, c.until)));

    // At the exact end the pause is no longer in force, and requests go out again.
    clock.set(start + std::chrono::seconds(c.seconds));
    EXPECT_EQ(cl.margin_account_cross(), Json::parse(R"({"ok":true})"));
    EXPECT_EQ(cl.ticker_price("BTCUSDC"), 65000.5);
    EXPECT_THAT(logged(), ElementsAre(begin_line(c.status, c.until), kResumed));
    // The three requests are the limited one and the two successes.
    EXPECT_EQ(fake.requests().size(), 3U);
    // limited_requests counts the answers given while the fake's limit ran.
    // TheFakeLengthensALimitThatIsNotWaitedFor shows that a request inside the limit would have
    // lengthened it.
    EXPECT_EQ(fake.limited_requests(), 1);  // the exchange's limit was respected: it did not grow
  }
}

TEST_F(RateLimitTest, TheFakeLengthensALimitThatIsNotWaitedFor) {
  // What the test above relies on: a request during the limit is seen and lengthens it.
  fake.limit_requests(429, 30, clock);
  http::Request request;
  request.url = fake.base_url() + "/api/v3/time";
  request.ca_file = ca.ca_file();
  std::vector<std::string> retry_after;
  for (int i = 0; i < 3; ++i) {
    const http::Response answer = http::perform(request);
    EXPECT_EQ(answer.status, 429);
    retry_after.push_back(answer.retry_after);
    clock.advance(10s);
  }
  // At 0 s the limit ends at 30 s. At 10 s a request pushes the end to 60 s, so 50 s remain. At 20
  // s it pushes the end to 90 s, so 70 s remain. The loop leaves the clock at 30 s, and the 60 s
  // step below reaches 90 s, when the fake answers 200.
  EXPECT_THAT(retry_after, ElementsAre("30", "50", "70"));
  EXPECT_EQ(fake.limited_requests(), 3);
  clock.advance(60s);
  EXPECT_EQ(http::perform(request).status, 200);
}

TEST_F(RateLimitTest, ASyncMetByTheLimitWritesTheBeginLineAndNoClockFailure) {
  fake.limit_requests(429, 30, clock);
  auto cl = client();
  // A forced sync meets the limit with one /api/v3/time request. It logs only the begin line, not
  // a clock failure.
  cl.sync_time(true);
  EXPECT_THAT(logged(), ElementsAre(begin_line(429, "2026-03-02T12:04:30+00:00")));
  EXPECT_EQ(fake.requests("/api/v3/time").size(), 1U);
}

TEST_F(RateLimitTest, AClientWithoutALogLeavesBothLinesToTheNextThatHasOne) {
  fake.limit_requests(418, 120, clock);
  // Without a log callback the pause begins and no line is written anywhere.
  auto quiet = client_without_log();
  EXPECT_THROW((void)quiet.ticker_price("BTCUSDC"), Error);
  EXPECT_THROW((void)quiet.margin_account_cross(), Error);
  EXPECT_THAT(logged(), IsEmpty());

  auto cl = client();
  // This client's first call is refused locally. Since no begin line was written yet, it writes
  // one now; the second refusal adds nothing.
  EXPECT_THAT([&] { (void)cl.open_orders("BTCUSDC", true); },
              ::testing::ThrowsMessage<Error>(refusal(418, "2026-03-02T12:06:00+00:00")));
  EXPECT_THROW((void)cl.open_orders("BTCUSDC", true), Error);
  const std::string begin = begin_line(418, "2026-03-02T12:06:00+00:00");
  EXPECT_THAT(logged(), ElementsAre(begin));
  // Only the quiet client's first request was sent.
  EXPECT_EQ(fake.requests().size(), 1U);

  clock.advance(120s);
  (void)quiet.ticker_price("BTCUSDC");
  // The quiet client's success after the end sends a request but logs nothing, so the resumed line
  // is still to be written.
  EXPECT_THAT(logged(), ElementsAre(begin));
  (void)cl.ticker_price("BTCUSDC");
  (void)cl.ticker_price("BTCUSDC");
  // The first success of the client with a log writes the resumed line. Its second success does
  // not repeat it.
  EXPECT_THAT(logged(), ElementsAre(begin, kResumed));
}

TEST_F(RateLimitTest, ManyThreadsWriteOneBeginLineAndOneResumeLine) {
  fake.limit_requests(429, 30, clock);
  auto quiet = client_without_log();
  EXPECT_THROW((void)quiet.ticker_price("BTCUSDC"), Error);  // the pause begins unannounced

  // Runs eight threads, each with its own client making calls_each account calls. Errors are
  // swallowed, because the counts of lines and requests are what is checked.
  const auto on_threads = [&](int calls_each) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto cl = client();
        for (int i = 0; i < calls_each; ++i) {
          try {
            (void)cl.margin_account_cross();
          } catch (const Error&) {
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  // All 160 calls are refused locally, and the begin line appears once whichever thread gets there
  // first.
  on_threads(20);
  const std::string begin = begin_line(429, "2026-03-02T12:04:30+00:00");
  EXPECT_THAT(logged(), ElementsAre(begin));
  EXPECT_EQ(fake.requests().size(), 1U);

  clock.advance(30s);
  on_threads(3);
  EXPECT_THAT(logged(), ElementsAre(begin, kResumed));
  // After the end, all 24 calls are sent on top of the first request, and the resumed line appears
  // once.
  EXPECT_EQ(fake.requests().size(), 1U + 8U * 3U);
  EXPECT_EQ(fake.limited_requests(), 1);
}

TEST_F(RateLimitTest, AnAnswerToARequestSentBeforeThePauseNeverShortensIt) {
  // The ticker request is on its way when the account's answer begins the pause; its
  // own answer comes after.
  const struct {
    // first is the Retry-After of the account answer that begins the pause. late is that of the
    // ticker answer, which comes back afterwards. With 60 then 10, the later, shorter ask must not
    // shorten the pause; with 10 then 60, the longer ask lengthens it. Either way the pause ends
    // 60 s after start.
    int first, late;
  } cases[] = {{60, 10}, {10, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late);
    exchange_clock::reset();
    exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());
    lines.clear();
    const WallTime start = clock.now();
    std::promise<void> answer_late;
    // The ticker handler blocks on go until the test releases it. This makes its answer arrive
    // after the account answer has begun the pause.
    std::shared_future<void> go = answer_late.get_future().share();
    // Set once the late request is at the fake, or once its call is over without it
    // (then the checks below fail rather than wait for ever).
    std::promise<void> late_request_seen;
    std::once_flag seen_once;
    // call_once lets both the handler and the thread report, while the promise is set at most
    // once.
    const auto seen = [&] { std::call_once(seen_once, [&] { late_request_seen.set_value(); }); };
    // go is captured by value, so the handler holds its own copy of the shared future.
    fake.on("GET", "/api/v3/ticker/price", [&, go](const testing::SeenRequest&) {
      seen();
      go.wait();
      return CannedReply{429, R"({"code":-1003,"msg":"Too many requests."})", "application/json", {}, false, false,
                         false, {{"Retry-After", std::to_string(c.late)}}};
    });
    fake.on("GET", kAccountPath,
            CannedReply{429, R"({"code":-1003,"msg":"Too many requests."})", "application/json", {}, false, false,
                        false, {{"Retry-After", std::to_string(c.first)}}});
    std::thread in_flight([&] {
      auto late = client();
      EXPECT_THROW((void)late.ticker_price("BTCUSDC"), Error);
      seen();
    });
    // Waiting here means the ticker request has reached the fake before the pause begins.
    late_request_seen.get_future().wait();
    auto cl = client();
    EXPECT_THROW((void)cl.margin_account_cross(), Error);
    // This releases the held ticker answer, which now arrives during the pause.
    answer_late.set_value();
    in_flight.join();
    // Later cases find the default ticker answer again.
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"price":"1"})"});

    // One pause, as long as the longer of the two asks, told once.
    const std::string until = iso_text_utc(start + std::chrono::seconds(c.first));
    EXPECT_THAT(logged(), ElementsAre(begin_line(429, until)));
    clock.set(start + 59s);
    EXPECT_THAT([&] { (void)cl.margin_account_cross(); },
                ::testing::ThrowsMessage<Error>(refusal(429, iso_text_utc(start + 60s))));
    clock.set(start + 60s);
    // Start is not reset between cases, so the second case begins 60 s after the first.
    EXPECT_FALSE(exchange_pause::in_force(clock.now()));
  }
}

TEST_F(RateLimitTest, ALaterLimitIsANewPauseWithItsOwnLines) {
  auto cl = client();
  fake.limit_requests(429, 30, clock);
  EXPECT_THROW((void)cl.ticker_price("BTCUSDC"), Error);
  clock.advance(30s);
  // The first request after the pause meets a new limit: no resume line, a new begin line.
  fake.limit_requests(418, 60, clock);
  EXPECT_THROW((void)cl.ticker_price("BTCUSDC"), Error);
  clock.advance(60s);
  (void)cl.ticker_price("BTCUSDC");
  EXPECT_THAT(logged(), ElementsAre(begin_line(429, "2026-03-02T12:04:30+00:00"),
                                    begin_line(418, "2026-03-02T12:05:30+00:00"), kResumed));
}

TEST_F(RateLimitTest, TheClockResetOfEveryFixtureEndsThePause) {
  auto cl = client();
  fake.limit_requests(429, 30, clock);
  EXPECT_THROW((void)cl.ticker_price("BTCUSDC"), Error);
  EXPECT_TRUE(exchange_pause::in_force(clock.now()));
  // The reset ends the local pause, but the fake's limit keeps running. The next call is therefore
  // sent and refused by the fake, which makes two requests.
  exchange_clock::reset();
  EXPECT_FALSE(exchange_pause::in_force(clock.now()));
  EXPECT_THROW((void)cl.ticker_price("BTCUSDC"), Error);  // sent: the fake limits it still
  EXPECT_EQ(fake.requests().size(), 2U);
}

}  // namespace
}  // namespace korvex
