/*
 * Tests the signal poller against a local fake HTTP server and a test clock that moves only when
 * the poller pauses, so no test waits in real time for a poll interval. Feed owns one poller on
 * that clock and records its log lines, delivered items, and its error and connected state at each
 * pause. Feed::run stops the poller from the pause hook once a given count of cycles has passed.
 * in_order hands out canned replies by arrival order, and paths_of and views show which endpoint
 * each cycle used and what the poller reported then. The cases cover URL building, delivery by
 * stamp, failed answers and endpoint switching, the rate-limited error line, the connected TTL,
 * and start, stop and destruction while a request is under way.
 */
#include "signal_poller/poller.hpp"

#include "platform/error.hpp"
#include "platform/json_value.hpp"
#include "support/fake_http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CannedReply;
using testing::FakeHttpServer;
using testing::Handler;
using testing::SeenRequest;

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The two endpoint paths the tests expect the poller to alternate between, starting on kPrimary
// and moving to the other after each failed cycle.
constexpr const char* kPrimary = "/api/latest";
constexpr const char* kFallback = "/.netlify/functions/latest";
// Log lines are sorted by these prefixes in on_lines and err_lines, so each expected line must
// start with them exactly.
const std::string kOnPrefix = "📡 SignalPoller ON — ";
const std::string kErrPrefix = "⚠️ SignalPoller ERR: ";

// 2026-01-02T03:04:05Z: a whole second divisible by five.
const WallTime kStart = utc_time(2026, 1, 2, 3, 4, 5);

// duration_cast truncates, so kStart plus 123,456 us gives epoch_ms(kStart) + 123, the value the
// nocache parameter is expected to carry.
std::int64_t epoch_ms(WallTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// A clock that stands still except in pauses, which move it on at once and then
// call a hook with the number of pauses so far (one pause ends every poll cycle).
class CycleClock final : public Clock {
 public:
  // Time only moves in sleep_for or set, so a request under way sees the same now() from start to
  // end.
  explicit CycleClock(WallTime start) : _now(start) {}
  WallTime now() const override {
    std::lock_guard lock(_mutex);
    return _now;
  }
  // The hook is copied under the lock and called after it is released, so the hook can call now()
  // or poller methods that read this clock without locking the non-recursive mutex twice.
  void sleep_for(microseconds d) override {
    std::function<void(int)> hook;
    int count = 0;
    {
      std::lock_guard lock(_mutex);
      _now += d;
      _slept += d;
      // Pre-increment makes the first pause report 1, which is what Feed::run compares against its
      // cycle count.
      count = ++_pauses;
      hook = _after_pause;
    }
    if (hook) hook(count);
  }
  // Moves time without counting a pause or calling the hook, used to ask is_connected at a chosen
  // moment after the worker has ended.
  void set(WallTime t) {
    std::lock_guard lock(_mutex);
    _now = t;
  }
  // Clears everything, including the hook, for a clock that lives across several runs of a test.
  void reset(WallTime t) {
    std::lock_guard lock(_mutex);
    _now = t;
    _slept = microseconds(0);
    _pauses = 0;
    _after_pause = {};
  }
  void after_pause(std::function<void(int)> hook) {
    std::lock_guard lock(_mutex);
    _after_pause = std::move(hook);
  }
  int pauses() const {
    std::lock_guard lock(_mutex);
    return _pauses;
  }
  microseconds slept() const {
    std::lock_guard lock(_mutex);
    return _slept;
  }

 private:
  // Shared by the test thread and the poller's worker thread; mutable so the const readers can
  // lock it.
  mutable std::mutex _mutex;
  WallTime _now;
  microseconds _slept{0};
  int _pauses = 0;
  std::function<void(int)> _after_pause;
};

// What the feed reported at the pause that ended one cycle.
struct CycleView {
  // Copied from last_error and is_connected inside the pause hook, after the pause has already
  // advanced the clock.
  std::string last_error;
  bool connected = false;
};

// One poller on a test clock, recording its log lines and deliveries.
class Feed {
  // Declared first so that they outlive the poller.
  mutable std::mutex _mutex;
  // Written from the poller's callbacks on the worker thread and read from the test thread, always
  // under _mutex.
  std::vector<std::string> _logs;
  std::vector<std::string> _signals;
  std::vector<CycleView> _views;
  std::string _signal_error;

 public:
  // Members start in declaration order, so clock is built before poller and &clock is valid when
  // the poller receives it; the defaults of 1.2 s and 5 s match the poller's own defaults checked
  // below.
  explicit Feed(const std::string& base_url, double poll_interval = 1.2, double ttl_connected = 5.0,
                WallTime start = kStart)
      : clock(start),
        poller(
            base_url, [this](const std::string& line) { record_log(line); },
            [this](Json item) { record_signal(std::move(item)); }, poll_interval, ttl_connected,
            SignalSiteAccess{&clock, {}}) {}

  // Runs exactly `cycles` poll cycles and waits for the worker to end.
  void run(int cycles) {
    // The hook runs on the worker at each pause, so run(k) records exactly k views and sends k
    // requests before stop takes effect.
    clock.after_pause([this, cycles](int n) {
      {
        std::lock_guard lock(_mutex);
        _views.push_back({poller.last_error(), poller.is_connected()});
      }
      if (n >= cycles) poller.stop();
    });
    // join returns only after the worker has ended, so every recorded value is final when run
    // returns.
    poller.start();
    poller.join();
  }

  // Makes `on_signal` throw this text from now on.
  void fail_deliveries(const std::string& text) {
    std::lock_guard lock(_mutex);
    _signal_error = text;
  }

  std::vector<std::string> logs() const {
    std::lock_guard lock(_mutex);
    return _logs;
  }
  std::vector<std::string> delivered() const {  // compact JSON text of each item
    std::lock_guard lock(_mutex);
    return _signals;
  }
  std::vector<CycleView> views() const {
    std::lock_guard lock(_mutex);
    return _views;
  }
  int on_lines() const {
    int n = 0;
    // rfind with position 0 only matches at the start, so this counts lines that begin with the
    // prefix.
    for (const auto& line : logs()) n += line.rfind(kOnPrefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> err_lines() const {
    std::vector<std::string> out;
    for (const auto& line : logs()) {
      if (line.rfind(kErrPrefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  CycleClock clock;
  SignalPoller poller;

 private:
  void record_log(const std::string& line) {
    std::lock_guard lock(_mutex);
    _logs.push_back(line);
  }
  // The item and the error text are taken under the lock, and the throw happens after it is
  // released, so the lock is not held while the exception leaves on_signal.
  void record_signal(Json item) {
    std::string error;
    {
      std::lock_guard lock(_mutex);
      _signals.push_back(item.dump());
      error = _signal_error;
    }
    if (!error.empty()) throw Error(error);
  }

};

// A 200 answer with the given body; status() gives a JSON body, so any failure it causes comes
// from the status code alone.
CannedReply ok(std::string body) { return CannedReply{200, std::move(body)}; }
CannedReply status(int code) { return CannedReply{code, "{\"error\":\"no\"}"}; }

// Answers the requests in arrival order, whatever their path.
Handler in_order(std::vector<CannedReply> replies) {
  // The counter is shared and atomic, so copies of the handler keep one position, and requests
  // handled at the same time each get a different reply; any request past the list fails the test
  // and gets a 500.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies = std::move(replies), next](const SeenRequest&) {
    const std::size_t i = (*next)++;
    if (i < replies.size()) return replies[i];
    ADD_FAILURE() << "unexpected request " << i + 1;
    return status(500);
  };
}

std::vector<std::string> paths_of(const std::vector<SeenRequest>& seen) {
  std::vector<std::string> out;
  for (const auto& r : seen) out.push_back(r.path);
  return out;
}

// Checks once per millisecond for up to 10,000 tries, about ten seconds, and returns false instead
// of hanging so ASSERT_TRUE can fail.
bool wait_for_requests(const FakeHttpServer& server, std::size_t count) {
  for (int i = 0; i < 10'000; ++i) {
    if (server.seen().size() >= count) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

// Every trailing slash is expected to be removed, so "/" becomes empty, and building the poller
// must neither log, pause nor change its state.
TEST(SignalPoller, ConstructorStripsEveryTrailingSlashAndStartsNothing) {
  struct Case {
    const char* given;
    const char* kept;
  };
  constexpr Case kCases[] = {
      {"https://site.example", "https://site.example"},
      {"https://site.example/", "https://site.example"},
      {"https://site.example///", "https://site.example"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    Feed feed(c.given);
    EXPECT_EQ(feed.poller.base_url(), c.kept);
    EXPECT_FALSE(feed.poller.is_connected());
    EXPECT_EQ(feed.poller.last_error(), "");
    EXPECT_TRUE(feed.logs().empty());
    EXPECT_EQ(feed.clock.pauses(), 0);
  }
  // Empty callbacks are enough here because the poller is never started.
  SignalPoller defaults("https://site.example", {}, {});
  EXPECT_DOUBLE_EQ(defaults.poll_interval(), 1.2);
  EXPECT_DOUBLE_EQ(defaults.ttl_connected(), 5.0);
}

TEST(SignalPoller, MkUrlKeepsAbsoluteEndpointsAndPrefixesTheRest) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  constexpr Case kCases[] = {
      {"/api/latest", "https://site.example/api/latest"},
      {"/.netlify/functions/latest", "https://site.example/.netlify/functions/latest"},
      {"http://other.example/x", "http://other.example/x"},
      {"https://other.example/x?y=1", "https://other.example/x?y=1"},
      {"HTTPS://other.example/x", "https://site.exampleHTTPS://other.example/x"},
      {"ftp://other.example/x", "https://site.exampleftp://other.example/x"},
      {"", "https://site.example"},
  };
  // The base's trailing slash is stripped, so each path is joined with exactly one slash.
  SignalPoller poller("https://site.example/", {}, {});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(poller._mk_url(c.endpoint), c.url);
  }
}

// The clock starts 123,456 us past kStart, so the first nocache value is epoch_ms(kStart) + 123,
// and the second, one 1.2 s pause later, adds 1200; two pauses give 2.4 s slept.
TEST(SignalPoller, RequestCarriesNoCacheHeadersAndPollTimeInMilliseconds) {
  FakeHttpServer server(in_order({ok(R"({"at":"A"})"), ok(R"({"at":"A"})")}));
  const WallTime start = kStart + microseconds(123'456);
  // The added slashes check that stripping also applies to a real server address.
  Feed feed(server.base_url() + "///", 1.2, 5.0, start);
  feed.run(2);

  EXPECT_EQ(feed.poller.base_url(), server.base_url());
  EXPECT_EQ(feed.logs().at(0), kOnPrefix + server.base_url());
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2U);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kPrimary);
    EXPECT_THAT(r.keys(), ElementsAre("nocache"));
    EXPECT_EQ(r.headers.at("cache-control"), "no-store");
    EXPECT_EQ(r.headers.at("pragma"), "no-cache");
  }
  // Truncated to the millisecond; the second poll comes one pause later.
  EXPECT_EQ(seen[0].param("nocache"), std::to_string(epoch_ms(kStart) + 123));
  EXPECT_EQ(seen[1].param("nocache"), std::to_string(epoch_ms(kStart) + 123 + 1200));
  EXPECT_EQ(feed.clock.slept(), microseconds(2'400'000));
}

// The endpoint path is appended to the whole base text, query included, so the server sees path
// /feed and the query "k=v/api/latest", with nocache joined by "&" because a "?" is already
// present.
TEST(SignalPoller, UrlWithAQueryGetsNocacheAfterAnAmpersand) {
  FakeHttpServer server(in_order({ok("{}")}));
  Feed feed(server.base_url() + "/feed?k=v");
  feed.run(1);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].path, "/feed");
  EXPECT_EQ(seen[0].query, "k=v/api/latest&nocache=" + std::to_string(epoch_ms(kStart)));
}

// The stamp is expected to come from "at", then "timestamp_utc", then "ts", skipping empty values
// such as 0, "" and null; only the last stamp is remembered, so A, B, A delivers A twice, and
// answers with no stamp are always delivered.
TEST(SignalPoller, DeliversEachNewStampOnceAndEveryUnstampedAnswer) {
  struct Case {
    const char* name;
    std::vector<const char*> answers;    // bodies of successive good answers
    std::vector<const char*> delivered;  // the items on_signal receives, in order
  };
  const Case kCases[] = {
      {"A, B, A", {R"({"signal":"buy","at":"A"})", R"({"signal":"sell","at":"B"})", R"({"signal":"buy","at":"A"})"},
       {R"({"signal":"buy","at":"A"})", R"({"signal":"sell","at":"B"})", R"({"signal":"buy","at":"A"})"}},
      {"repeated stamp", {R"({"at":"A"})", R"({"at":"A","signal":"sell"})", R"({"at":"A"})"}, {R"({"at":"A"})"}},
      {"unstamped repeats", {R"({"signal":"hold"})", R"({"signal":"hold"})", R"({"signal":"hold"})"},
       {R"({"signal":"hold"})", R"({"signal":"hold"})", R"({"signal":"hold"})"}},
      {"S, unstamped, S", {R"({"at":"S"})", R"({"signal":"hold"})", R"({"at":"S"})"},
       {R"({"at":"S"})", R"({"signal":"hold"})", R"({"at":"S"})"}},
      {"5 then 5.0", {R"({"ts":5})", R"({"ts":5.0})"}, {R"({"ts":5})"}},
      {"5 then \"5\"", {R"({"ts":5})", R"({"ts":"5"})"}, {R"({"ts":5})", R"({"ts":"5"})"}},
      {"object stamp with its keys reordered", {R"({"at":{"d":"2026-01-02","n":7}})", R"({"at":{"n":7,"d":"2026-01-02"}})"},
       {R"({"at":{"d":"2026-01-02","n":7}})"}},
      {"list stamp reordered", {R"({"at":[1,2]})", R"({"at":[2,1]})"}, {R"({"at":[1,2]})", R"({"at":[2,1]})"}},
      {"empty stamp values fall through to ts", {R"({"at":0,"ts":"x"})", R"({"at":"","timestamp_utc":null,"ts":"x"})"},
       {R"({"at":0,"ts":"x"})"}},
      {"only empty stamp values", {R"({"at":0,"timestamp_utc":"","ts":[]})", R"({"at":0,"timestamp_utc":"","ts":[]})"},
       {R"({"at":0,"timestamp_utc":"","ts":[]})", R"({"at":0,"timestamp_utc":"","ts":[]})"}},
      {"at wins over ts", {R"({"at":"A","ts":1})", R"({"at":"A","ts":2})"}, {R"({"at":"A","ts":1})"}},
      {"members kept in order", {R"({"z":1,"pair":"btcusdc","signal":" BUY ","at":"2026-01-02T03:00:00Z","x":[null]})"},
       {R"({"z":1,"pair":"btcusdc","signal":" BUY ","at":"2026-01-02T03:00:00Z","x":[null]})"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<CannedReply> replies;
    for (const char* body : c.answers) replies.push_back(ok(body));
    FakeHttpServer server(in_order(replies));
    Feed feed(server.base_url());
    // One cycle per answer, so each canned answer is fetched exactly once.
    feed.run(static_cast<int>(c.answers.size()));
    EXPECT_EQ(server.seen().size(), c.answers.size());
    EXPECT_EQ(feed.delivered(), std::vector<std::string>(c.delivered.begin(), c.delivered.end()));
    EXPECT_EQ(feed.poller.last_error(), "");
    EXPECT_TRUE(feed.err_lines().empty());
  }
}

TEST(SignalPoller, AnAnswerOfManyKeysIsDeliveredWholeAndItsStampComparedWhateverTheOrder) {
  // Near the answers' limit of 1 MiB: a stamp of 30,000 keys and 30,000 more members,
  // "signal" among them twice.
  constexpr int n = 30'000;
  // Builds n members "k0":0, "k1":1, and so on, listed backwards when reversed is set, with the
  // member numbered changed given -1 instead.
  const auto members = [](int count, bool reversed, int changed) {
    std::string text;
    for (int j = 0; j < count; ++j) {
      const int i = reversed ? count - 1 - j : j;
      text += (j > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i == changed ? -1 : i);
    }
    return text;
  };
  // Each answer holds "signal", an "at" object of n keys, n more members, and a second "signal";
  // the delivered item is expected to keep the first key's place but the last value, giving n + 2
  // members that start with "signal" set to "sell".
  const auto answer = [&](bool reversed, int changed) {
    return R"({"signal":"buy","at":{)" + members(n, reversed, changed) + "}," + members(n, false, -1) +
           R"(,"signal":"sell"})";
  };
  // Stays under the 1 MiB answer limit tested below, so the answer fails only if the comparison or
  // parsing does.
  ASSERT_LT(answer(false, -1).size(), 1024U * 1024U);
  // The second answer's stamp only lists the same pairs in reverse order and is not delivered; the
  // third changes k7 to -1 and is delivered.
  FakeHttpServer server(in_order({ok(answer(false, -1)), ok(answer(true, -1)), ok(answer(true, 7))}));
  Feed feed(server.base_url());
  feed.run(3);
  const std::vector<std::string> delivered = feed.delivered();
  ASSERT_EQ(delivered.size(), 2U) << "the second answer's stamp only lists the same keys the other way";
  for (const std::string& item : delivered) {
    const Json v = parse_json(item);
    EXPECT_EQ(v.size(), n + 2U);
    EXPECT_EQ(v.begin().key(), "signal");
    EXPECT_EQ(v["signal"], "sell");
    EXPECT_EQ(v["at"].size(), static_cast<std::size_t>(n));
    EXPECT_EQ(v.back(), n - 1);
  }
  EXPECT_EQ(parse_json(delivered[1])["at"]["k7"], -1);
  EXPECT_EQ(feed.poller.last_error(), "");
}

// Each new poller starts with no remembered stamp, so both runs deliver A once.
TEST(SignalPoller, FirstStampedAnswerOfANewPollerIsDelivered) {
  FakeHttpServer server([](const SeenRequest&) { return ok(R"({"at":"A"})"); });
  for (int run = 0; run < 2; ++run) {
    Feed feed(server.base_url());
    feed.run(2);
    EXPECT_THAT(feed.delivered(), ElementsAre(R"({"at":"A"})"));
  }
}

// Views are taken after each pause: the 404 view is at 2.4 s, past the 1.5 s TTL from the good
// answer at 0, so it is disconnected, while the non-object answer at 2.4 s is seen at 3.6 s,
// within the TTL, so it counted as good.
TEST(SignalPoller, GoodAnswerThatIsNotAnObjectConnectsAndClearsTheErrorButDeliversNothing) {
  for (const char* body : {"null", "3", "[1,2]", "\"text\"", "true"}) {
    SCOPED_TRACE(body);
    FakeHttpServer server(in_order({ok(R"({"at":"A"})"), status(404), ok(body), ok(R"({"at":"A"})")}));
    Feed feed(server.base_url(), 1.2, 1.5);  // a TTL shorter than two cycles
    feed.run(4);
    const auto views = feed.views();
    ASSERT_EQ(views.size(), 4U);
    EXPECT_EQ(views[1].last_error, "http_404");
    EXPECT_FALSE(views[1].connected);
    EXPECT_EQ(views[2].last_error, "");
    EXPECT_TRUE(views[2].connected);
    // The stamp survives the error and the non-object answer: A is not delivered again.
    EXPECT_THAT(feed.delivered(), ElementsAre(R"({"at":"A"})"));
  }
}

TEST(SignalPoller, FailedPollKeepsTheErrorTextDeliversNothingAndSwitchesEndpoint) {
  struct Case {
    const char* name;
    CannedReply reply;
    const char* error_part;  // a part of last_error
  };
  // 5,000 nested arrays exceed the parser's nesting limit, while huge is a valid object just over
  // 1 MiB.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string huge = R"({"at":")" + std::string(1024 * 1024, 'x') + R"("})";
  const Case kCases[] = {
      {"404", status(404), "http_404"},
      {"500", status(500), "http_500"},
      {"201", CannedReply{201, R"({"at":"A"})"}, "http_201"},
      {"not JSON", ok("<html>busy</html>"), "parse error"},
      {"empty body", ok(""), "parse error"},
      {"two values", ok(R"({"at":"A"} {})"), "parse error"},
      {"nested too deep", ok(deep), "nested deeper"},
      {"over 1 MiB", ok(huge), "answer too large"},
      {"over 1 MiB in chunks", CannedReply{.status = 200, .body = huge, .chunked = true}, "answer too large"},
      {"connection dropped", CannedReply{.status = 200, .body = "{}", .hang_up = true}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The good reply on the second request shows that one failure moves the poller to the fallback
    // endpoint and that a later good answer is delivered.
    FakeHttpServer server(in_order({c.reply, ok(R"({"at":"B"})")}));
    Feed feed(server.base_url());
    feed.run(2);
    const auto views = feed.views();
    ASSERT_EQ(views.size(), 2U);
    // The dropped connection gives an empty error_part, so that case only checks that some error
    // text was kept.
    EXPECT_NE(views[0].last_error, "");
    EXPECT_THAT(views[0].last_error, HasSubstr(c.error_part));
    EXPECT_FALSE(views[0].connected);
    EXPECT_THAT(paths_of(server.seen()), ElementsAre(kPrimary, kFallback));
    EXPECT_THAT(feed.delivered(), ElementsAre(R"({"at":"B"})"));
    EXPECT_EQ(views[1].last_error, "");
    EXPECT_TRUE(views[1].connected);
  }
}

TEST(SignalPoller, AMegabyteAnswerWithABadEscapeGivesAShortErrorLine) {
  const std::string head = R"({"signal":")";
  const std::string tail = R"(\q"})";
  // The answer is exactly 1 MiB, so it passes the size limit and fails only at the bad escape at
  // its end.
  const std::string answer = head + std::string(1024 * 1024 - head.size() - tail.size(), 'x') + tail;
  FakeHttpServer server(in_order({ok(answer)}));
  Feed feed(server.base_url());
  feed.run(1);
  const std::string error = feed.poller.last_error();
  EXPECT_THAT(error, ::testing::StartsWith("[json.exception.parse_error.101] parse error at line 1, column "));
  EXPECT_THAT(error, ::testing::EndsWith("forbidden character after backslash; last read: '\"" +
                                         std::string(299, 'x') + "\xE2\x80\xA6'"));
  // The error keeps only a short tail of the text read, so a megabyte answer still gives a line
  // under 700 bytes.
  EXPECT_LT(error.size(), 700u);
  EXPECT_THAT(feed.err_lines(), ElementsAre(kErrPrefix + error + " (switch -> /.netlify/functions/latest)"));
}

// Trace: the 404 on the primary moves to the fallback, two good answers stay there, its 404 moves
// back, a good answer stays, and the 503 moves to the fallback, where the last 503 is seen.
TEST(SignalPoller, EachErrorSwitchesEndpointAndAGoodAnswerKeepsIt) {
  FakeHttpServer server(in_order({status(404), ok("{}"), ok("{}"), status(404), ok("{}"), status(503), status(503)}));
  Feed feed(server.base_url());
  feed.run(7);
  EXPECT_THAT(paths_of(server.seen()),
              ElementsAre(kPrimary, kFallback, kFallback, kFallback, kPrimary, kPrimary, kFallback));
  EXPECT_EQ(feed.poller.last_error(), "http_503");
}

TEST(SignalPoller, EmptyBaseUrlFailsEveryPollAndAlternatesEndpoints) {
  // Pauses of 5 s put every error on a whole second divisible by five, so each is logged.
  Feed feed("", 5.0);
  feed.run(3);
  const auto errors = feed.err_lines();
  ASSERT_EQ(errors.size(), 3U);
  const std::string text = feed.poller.last_error();
  EXPECT_NE(text, "");
  EXPECT_EQ(errors[0], kErrPrefix + text + " (switch -> /.netlify/functions/latest)");
  EXPECT_EQ(errors[1], kErrPrefix + text + " (switch -> /api/latest)");
  EXPECT_EQ(errors[2], kErrPrefix + text + " (switch -> /.netlify/functions/latest)");
  // The ON line gives the stripped base, which is empty here.
  EXPECT_EQ(feed.logs().at(0), kOnPrefix);
  EXPECT_FALSE(feed.poller.is_connected());
}

TEST(SignalPoller, ASiteUnderTheInvalidDomainIsNeverConnected) {
  // What a program built without the real signal site polls.
  Feed feed("https://signals.invalid/", 5.0);
  feed.run(3);
  EXPECT_EQ(feed.logs().at(0), kOnPrefix + "https://signals.invalid");
  EXPECT_THAT(feed.poller.last_error(), HasSubstr("signals.invalid"));
  const auto errors = feed.err_lines();
  ASSERT_EQ(errors.size(), 3U);
  EXPECT_THAT(errors[0], ::testing::EndsWith(" (switch -> /.netlify/functions/latest)"));
  EXPECT_THAT(errors[1], ::testing::EndsWith(" (switch -> /api/latest)"));
  for (const CycleView& view : feed.views()) EXPECT_FALSE(view.connected);
  EXPECT_THAT(feed.delivered(), ::testing::IsEmpty());
  EXPECT_FALSE(feed.poller.is_connected());
}

TEST(SignalPoller, ErrLineOnlyInWholeSecondsDivisibleByFive) {
  struct Case {
    microseconds offset;  // from 03:04:05
    bool logged;
  };
  // An error line is expected only when the whole second at the error is divisible by five: up to
  // 999,999 us past kStart still falls in that second, 1 us before it falls in the previous one,
  // and 10 s later is the next match.
  const Case kCases[] = {
      {microseconds(0), true},
      {microseconds(999'999), true},
      {seconds(1), false},
      {microseconds(-1), false},
      {seconds(3), false},
      {seconds(10), true},
      {seconds(12) + milliseconds(500), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.offset.count());
    FakeHttpServer server(in_order({status(404)}));
    Feed feed(server.base_url(), 1.2, 5.0, kStart + c.offset);
    feed.run(1);
    if (c.logged) {
      EXPECT_THAT(feed.err_lines(), ElementsAre(kErrPrefix + "http_404 (switch -> /.netlify/functions/latest)"));
    } else {
      EXPECT_TRUE(feed.err_lines().empty());
    }
    // The ON line is always logged, so the total is 2 with an error line and 1 without.
    EXPECT_EQ(feed.logs().size(), c.logged ? 2U : 1U);
    EXPECT_EQ(feed.poller.last_error(), "http_404");
  }
}

TEST(SignalPoller, ConnectedUpToExactlyTheTtlAfterTheLastGoodAnswer) {
  struct Case {
    double ttl;
    microseconds after;
    bool connected;
  };
  // The TTL is inclusive: exactly 5 s or 2.5 s after the answer is still connected, and one more
  // microsecond or millisecond is not.
  const Case kCases[] = {
      {5.0, microseconds(0), true},
      {5.0, seconds(5), true},
      {5.0, seconds(5) + microseconds(1), false},
      {2.5, milliseconds(2500), true},
      {2.5, milliseconds(2501), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.ttl) + " s after " + std::to_string(c.after.count()) + " us");
    FakeHttpServer server(in_order({ok(R"({"at":"A"})")}));
    Feed feed(server.base_url(), 1.2, c.ttl);
    EXPECT_FALSE(feed.poller.is_connected());  // before the first good answer
    feed.run(1);
    // The clock stood still during the request, so the answer is timed at kStart.
    feed.clock.set(kStart + c.after);  // the answer came at kStart
    EXPECT_EQ(feed.poller.is_connected(), c.connected);
  }
}

// Throwing from on_signal is expected to make its text the poll error, log it and switch endpoint,
// while the good answer keeps the poller connected; the stamp is kept despite the failure, so the
// second A is not tried again.
TEST(SignalPoller, FailingOnSignalIsAPollErrorAndTheItemIsNotDeliveredAgain) {
  FakeHttpServer server(in_order({ok(R"({"at":"A"})"), ok(R"({"at":"A"})")}));
  Feed feed(server.base_url());
  feed.fail_deliveries("queue closed");
  feed.run(2);
  const auto views = feed.views();
  ASSERT_EQ(views.size(), 2U);
  EXPECT_EQ(views[0].last_error, "queue closed");
  EXPECT_TRUE(views[0].connected);
  EXPECT_THAT(feed.err_lines(), ElementsAre(kErrPrefix + "queue closed (switch -> /.netlify/functions/latest)"));
  EXPECT_THAT(paths_of(server.seen()), ElementsAre(kPrimary, kFallback));
  EXPECT_THAT(feed.delivered(), ElementsAre(R"({"at":"A"})"));  // the one failed attempt
}

TEST(SignalPoller, StartWhileRunningDoesNothingAndStopLetsTheCycleFinish) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waited_too_long{false};
  FakeHttpServer server([&](const SeenRequest&) {
    // The handler blocks until released and, rather than failing on the server thread, sets a flag
    // if it waited 20 s.
    if (released.wait_for(seconds(20)) != std::future_status::ready) waited_too_long = true;
    return ok(R"({"at":"A"})");
  });
  Feed feed(server.base_url());
  feed.poller.start();
  ASSERT_TRUE(wait_for_requests(server, 1));
  // The worker is running, so this start is expected to do nothing, which on_lines confirms with a
  // single ON line.
  feed.poller.start();
  feed.poller.stop();
  feed.poller.start();  // the stopped worker has not ended yet
  release.set_value();
  feed.poller.join();

  // The answer that arrives after stop is still delivered and its cycle still ends with a pause,
  // but no further request is sent.
  EXPECT_FALSE(waited_too_long);
  EXPECT_EQ(feed.on_lines(), 1);
  EXPECT_EQ(server.seen().size(), 1U);
  EXPECT_THAT(feed.delivered(), ElementsAre(R"({"at":"A"})"));  // answered after stop
  EXPECT_EQ(feed.clock.pauses(), 1);                            // the cycle ended with its pause
}

TEST(SignalPoller, StartAfterTheWorkerEndedLogsItsLineAndPollsNothing) {
  FakeHttpServer server([](const SeenRequest&) { return ok(R"({"at":"A"})"); });
  Feed feed(server.base_url());
  feed.run(2);
  ASSERT_EQ(server.seen().size(), 2U);
  // The worker has already ended, so this start is expected to log one more ON line yet send no
  // request and make no pause.
  feed.poller.start();
  feed.poller.join();
  EXPECT_EQ(feed.on_lines(), 2);
  EXPECT_EQ(server.seen().size(), 2U);
  EXPECT_EQ(feed.clock.pauses(), 2);
  EXPECT_EQ(feed.logs().back(), kOnPrefix + server.base_url());
}

TEST(SignalPoller, DestroyedDuringARequestReturnsAtOnceAndCallsNothingAfterwards) {
  // The worker outlives the poller here, so its clock must outlive the test.
  static CycleClock clock(kStart);
  // Clears the pauses and hook left by any earlier run of this test, since the static clock keeps
  // its state.
  clock.reset(kStart);
  auto worker_paused = std::make_shared<std::promise<void>>();
  // Fulfils the promise at the first pause, so the test can wait for the worker still running
  // without a poller.
  clock.after_pause([worker_paused](int n) {
    if (n == 1) worker_paused->set_value();
  });

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> waited_too_long{false};
  FakeHttpServer server([&](const SeenRequest&) {
    if (released.wait_for(seconds(20)) != std::future_status::ready) waited_too_long = true;
    return ok(R"({"at":"A"})");
  });

  std::atomic<int> calls_after_destruction{0};
  std::atomic<bool> destroyed{false};
  // Each callback counts only calls made after the destroyed flag is set, which the test expects
  // to stay at zero.
  auto poller = std::make_unique<SignalPoller>(
      server.base_url(), [&](const std::string&) { calls_after_destruction += destroyed ? 1 : 0; },
      [&](Json) { calls_after_destruction += destroyed ? 1 : 0; }, 1.2, 5.0, SignalSiteAccess{&clock, {}});
  poller->start();
  ASSERT_TRUE(wait_for_requests(server, 1));
  poller.reset();  // must not wait for the request under way
  destroyed = true;
  release.set_value();

  // The worker finishing its cycle is the only sign that it has passed the point where it could
  // call back, so the checks below follow this wait.
  ASSERT_EQ(worker_paused->get_future().wait_for(seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waited_too_long);
  EXPECT_EQ(calls_after_destruction.load(), 0);
  EXPECT_EQ(server.seen().size(), 1U);
  // Drops the hook and its promise so a later run on the static clock does not fulfil it again.
  clock.after_pause({});
}

}  // namespace
}  // namespace korvex
