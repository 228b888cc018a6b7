/*
 * Exercises the margin client against a loopback fake exchange that records every request it
 * receives, covering the process-wide clock offset and its cache, request signing and query
 * encoding, how failures are classified and quoted, removal of credentials from replies and error
 * texts, market data parsing, the shared pair-filters cache and the cancellation fallback. The
 * fixture builds each client on the fake's endpoint, drives time with a manual clock and collects
 * every log line in one list. The exchange clock's offset and last sync time are globals shared by
 * all clients, so the fixture resets them around each test and many looped cases reset them again
 * per case. Assertions read back what was sent, in order, through the fake's request record.
 */
#include "binance_margin/client.hpp"

#include "platform/error.hpp"
#include "support/fake_exchange.hpp"
#include "support/raw_https_server.hpp"
#include "support/repro.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>

namespace korvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ThrowsMessage;
using testing::CannedReply;
using testing::FakeExchange;
using testing::SeenRequest;

// The exact line a successful sync logs; tests compare whole lines, so the wording and emoji must
// match byte for byte.
constexpr const char* kOk = "⏱️ Time sync OK (cache 5m).";
// Only the start of a failure line: the reason, such as an HTTP status text or a field name, is
// appended after it.
constexpr const char* kFail = "⚠️ Time sync FAIL (fallback local): ";

// Every client made here shares the fake, the manual clock and the line list, so a test sees the
// combined traffic and log of all its clients.
class ClientTest : public ::testing::Test {
 protected:
  // Resetting on both ends keeps one test's offset or sync time from making another skip its time
  // request or stamp with a stale offset.
  void SetUp() override { exchange_clock::reset(); }
  void TearDown() override { exchange_clock::reset(); }

  // Each client logs into `lines` and reaches the fake through `clock`, so tests set the time the
  // client sees and read what it logged.
  BinanceMarginClient client(const std::string& key = "test-key", const std::string& secret = "test-secret") {
    return BinanceMarginClient(key, secret, [this](const std::string& line) { lines.push_back(line); },
                               fake.endpoint(&clock));
  }
  // A client that keeps the pairs' filters in `cache` (none: a cache of its own).
  BinanceMarginClient client_with(std::shared_ptr<PairFiltersCache> cache) {
    // The empty braces give no log callback, so these clients add nothing to `lines`; the tests
    // that use them count exchange-information reads instead.
    return BinanceMarginClient("test-key", "test-secret", {}, fake.endpoint(&clock), std::move(cache));
  }
  // How many times the exchange was asked for the filters of `symbol`.
  std::size_t filter_reads(const std::string& symbol) const {
    // Only an exact query of "symbol=" plus the name counts, so a read for "btcusdc" is not
    // counted under "BTCUSDC".
    std::size_t n = 0;
    // Filtering by path first leaves out time requests and signed calls that share the record.
    for (const auto& r : fake.requests("/api/v3/exchangeInfo")) n += r.query == "symbol=" + symbol ? 1 : 0;
    return n;
  }
  // The local clock in ms.
  std::int64_t local_ms() const { return clock.now().time_since_epoch().count() / 1000; }

  // A fixed start makes every expected timestamp reproducible; local_ms derives them from this
  // same clock.
  ManualClock clock{utc_time(2026, 3, 1, 12, 0, 0, 123'456)};
  // Answers by method and path: `on` sets a standing reply, `queue` a one-shot reply served before
  // it, and `clear` forgets the record.
  FakeExchange fake;
  // Every log line of every fixture client, in the order logged; tests clear it when a case needs
  // its own count.
  std::vector<std::string> lines;
};

// ---------------------------------------------------------------- clock

TEST_F(ClientTest, FirstSyncAsksTheExchangeAndSignsWithTheNewOffset) {
  // The exchange runs 1500 ms ahead, so after the sync the client stamps local time plus 1500.
  fake.set_server_time(local_ms() + 1500);
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, R"({"ok":true})"});
  auto c = client();
  // No process sync has happened yet, so this call asks the exchange instead of using a cached
  // offset.
  c.sync_time();
  EXPECT_EQ(c._ts(), local_ms() + 1500);
  // The signed call must reuse the offset just taken and not ask the time again.
  EXPECT_EQ(c.margin_account_cross(), Json::parse(R"({"ok":true})"));
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2U);  // one time call, then the signed call from the cache
  EXPECT_EQ(reqs[0].path, "/api/v3/time");
  // The time request is public: it carries no key header and no parameters.
  EXPECT_FALSE(reqs[0].has_header("x-mbx-apikey"));
  EXPECT_EQ(reqs[0].query, "");
  // The signed timestamp is local time plus the offset, here 1500 ms ahead.
  EXPECT_EQ(reqs[1].param("timestamp"), std::to_string(local_ms() + 1500));
  EXPECT_THAT(lines, ElementsAre(kOk));
  // The offset is stored process-wide, where later clients pick it up.
  EXPECT_EQ(exchange_clock::GLOBAL_TIME_OFFSET_MS.load(), 1500);
}

// The cache age is measured on the local clock from the process-wide sync time: 299.9 s is still
// fresh, 300.0 s is stale, and a local clock moved back 10 s gives a negative age that still
// counts as fresh.
TEST_F(ClientTest, CacheHoldsFor300SecondsByTheProcessWideSyncTime) {
  struct Case {
    std::chrono::microseconds later;
    bool asks;
  };
  // Each case moves the clock by `later` after a first sync and checks whether a second client
  // asks again.
  const Case cases[] = {
      {std::chrono::microseconds(299'900'000), false},
      {std::chrono::microseconds(300'000'000), true},
      {std::chrono::microseconds(-10'000'000), false},  // local clock set back: still fresh
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.later.count());
    // Each case starts with no sync recorded and an empty request record and log.
    exchange_clock::reset();
    fake.clear();
    lines.clear();
    const WallTime start = clock.now();
    // The first sync sees the exchange 250 ms behind, giving an offset of -250.
    fake.set_server_time(local_ms() - 250);
    client().sync_time();
    clock.set(start + c.later);
    // A second ask would now see 777 ms ahead, so the second offset shows whether the cache was
    // used.
    fake.set_server_time(local_ms() + 777);
    // The cache lives in the process, not the client, so a new client is the fair check.
    auto second = client();  // a new client: the cache test is process-wide
    second.sync_time();
    EXPECT_EQ(fake.requests("/api/v3/time").size(), c.asks ? 2U : 1U);
    // At 299.9 s the second client keeps -250; at 300.0 s it asks and takes 777.
    EXPECT_EQ(second._ts() - local_ms(), c.asks ? 777 : -250);
    // A sync that asks logs one line; one served from the cache logs nothing.
    EXPECT_EQ(lines.size(), c.asks ? 2U : 1U);
    // Restoring the start keeps local_ms the same at the start of every case.
    clock.set(start);
  }
}

// A client created after another client's sync stamps with the process offset without asking.
TEST_F(ClientTest, NewClientTakesTheProcessOffsetBeforeItsOwnSync) {
  fake.set_server_time(local_ms() + 42);
  client().sync_time();
  auto later = client();
  // Here that is local time plus 42 with no further time request.
  EXPECT_EQ(later._ts(), local_ms() + 42);
}

// A forced sync ignores the cache even 10 s after the last one, asks each time and logs each
// result, giving three asks and three lines.
TEST_F(ClientTest, ForcedSyncAlwaysAsksAndAlwaysLogs) {
  auto c = client();
  c.sync_time();
  clock.advance(std::chrono::seconds(10));
  c.sync_time(true);
  c.sync_time(true);
  EXPECT_EQ(fake.requests("/api/v3/time").size(), 3U);
  EXPECT_THAT(lines, ElementsAre(kOk, kOk, kOk));
}

// After 301 s the cached offset is stale and the exchange answers 503; the last good offset of 900
// stays in use.
TEST_F(ClientTest, FailedSyncLogsKeepsTheOffsetAndTheSignedCallStillGoesOut) {
  fake.set_server_time(local_ms() + 900);
  client().sync_time();
  clock.advance(std::chrono::seconds(301));
  fake.on("GET", "/api/v3/time", CannedReply{503, "busy"});
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, "{}"});
  lines.clear();
  auto c = client();
  // This sync fails; each of the two signed calls that follow finds the cache still stale, tries
  // again and fails again, so three failure lines appear.
  c.sync_time();
  (void)c.margin_account_cross();
  (void)c.margin_account_cross();
  // A failed ask is reported as the failure prefix plus "503 Server Error: Service Unavailable for
  // url: " and the full time URL.
  const std::string fail = std::string(kFail) + "503 Server Error: Service Unavailable for url: " + fake.base_url() +
                           "/api/v3/time";
  EXPECT_THAT(lines, ElementsAre(fail, fail, fail));
  const auto signed_calls = fake.requests("/sapi/v1/margin/account");
  // Both signed calls go out in spite of the failed syncs.
  ASSERT_EQ(signed_calls.size(), 2U);
  // The second call still stamps with the old offset of 900.
  EXPECT_EQ(signed_calls[1].param("timestamp"), std::to_string(local_ms() + 900));
  EXPECT_EQ(exchange_clock::GLOBAL_TIME_OFFSET_MS.load(), 900);
}

// Each bad answer yields exactly one failure line naming the cause and records no sync time, so
// the cache never starts from a bad read.
TEST_F(ClientTest, SyncFailureTexts) {
  struct Case {
    CannedReply reply;
    const char* contains;
  };
  // Missing or mistyped fields, a body that is no JSON, a 403, and numbers outside whole
  // milliseconds from 0 to 2^53: negative values, 2^53 + 1, the 64-bit extremes, 1e19, a fraction,
  // a boolean and null.
  const Case cases[] = {
      {CannedReply{200, R"({"other":1})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":"soon"})"}, "serverTime"},
      {CannedReply{200, "<html>"}, "JSON"},
      // (A 418 or 429 is no failure of the clock: see rate_limit_test.cpp.)
      {CannedReply{403, "{}"}, "403 Client Error: Forbidden for url: "},
      // Only a whole number of milliseconds from 0 to 2^53 is a time.
      {CannedReply{200, testing::repro_input("server_time_1e300.json")}, "serverTime"},
      {CannedReply{200, R"({"serverTime":-1})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":9007199254740993})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":9223372036854775807})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":-9223372036854775808})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":18446744073709551615})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":1e19})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":-1e300})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":1772366400123.5})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":true})"}, "serverTime"},
      {CannedReply{200, R"({"serverTime":null})"}, "serverTime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contains);
    lines.clear();
    fake.on("GET", "/api/v3/time", c.reply);
    // Since no sync time is recorded on failure, a plain sync in each case asks the exchange
    // again.
    client().sync_time();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], ::testing::StartsWith(kFail));
    EXPECT_THAT(lines[0], HasSubstr(c.contains));
    // A sync time of 0.0 means no sync has been recorded.
    EXPECT_EQ(exchange_clock::GLOBAL_TIME_SYNC_AT.load(), 0.0);
  }
}

// The bounds 0 and 2^53 are accepted, and so are -0.0 and integral floats such as ...123.0, each
// taken as a whole millisecond count.
TEST_F(ClientTest, ServerTimeFromZeroTo2Pow53IsTaken) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"serverTime":0})", 0},
      {R"({"serverTime":-0.0})", 0},
      {R"({"serverTime":1772366400123.0})", 1772366400123},
      {R"({"serverTime":9007199254740992})", std::int64_t{1} << 53},
      {R"({"serverTime":9007199254740992.0})", std::int64_t{1} << 53},
  };
  for (const auto& [body, server_ms] : cases) {
    SCOPED_TRACE(body);
    fake.on("GET", "/api/v3/time", CannedReply{200, body});
    auto c = client();
    // Forced, because the previous case's sync would otherwise still be cached.
    c.sync_time(true);
    // For a server time of 0 the offset is minus the local millisecond count.
    EXPECT_EQ(exchange_clock::GLOBAL_TIME_OFFSET_MS.load(), server_ms - local_ms());
    EXPECT_EQ(c._ts(), server_ms);
  }
}

// An exception from the log callback must not escape the sync or stop the offset from being
// stored.
TEST_F(ClientTest, ALogCallbackThatThrowsDoesNotBreakTheSync) {
  BinanceMarginClient c("k", "s", [](const std::string&) { throw std::runtime_error("log broken"); },
                        fake.endpoint(&clock));
  fake.set_server_time(local_ms() + 5);
  EXPECT_NO_THROW(c.sync_time());
  // The offset of 5 ms is kept although logging the success threw.
  EXPECT_EQ(c._ts(), local_ms() + 5);
}

// ---------------------------------------------------------------- signing

TEST_F(ClientTest, KnownHmacVector) {
  // The exchange's published signing example.
  BinanceMarginClient c("k", "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j", {});
  // Parameter order is kept: the query is signed in exactly this order and the signature appended
  // last.
  const QueryParams params{{"symbol", "LTCBTC"},        {"side", "BUY"},      {"type", "LIMIT"},
                           {"timeInForce", "GTC"},      {"quantity", "1"},    {"price", "0.1"},
                           {"recvWindow", "5000"},      {"timestamp", "1499827319559"}};
  // The result is the encoded query followed by "&signature=" and the hex digest.
  EXPECT_EQ(c._sign(params),
            "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&timestamp="
            "1499827319559&signature=c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
}

// Form encoding as checked here: space becomes '+', the reserved characters shown and '*' become
// uppercase percent escapes, '~' and '-' stay as they are, and UTF-8 bytes are escaped one by one.
TEST_F(ClientTest, EncodingOfKeysAndValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a+b"}, {"a/b", "a%2Fb"}, {"a+b", "a%2Bb"},          {"a,b", "a%2Cb"}, {"a&b", "a%26b"},
      {"a=b", "a%3Db"}, {"a~b", "a~b"}, {"a*b", "a%2Ab"}, {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"}, {"-42", "-42"},
  };
  auto c = client();
  for (const auto& [value, encoded] : cases) {
    SCOPED_TRACE(value);
    // Each text is used both as a value and as a key, so both positions are encoded alike.
    const std::string q = c._sign({{"k", value}, {value, "v"}});
    EXPECT_THAT(q, ::testing::StartsWith(std::string("k=") + encoded + "&" + encoded + "=v&signature="));
    // Whatever follows the last '=' is the signature, always 64 hex characters.
    EXPECT_EQ(q.size() - q.rfind('=') - 1, 64U);
  }
  // On the wire the exchange decodes the same values and the signature matches.
  fake.on("GET", "/sapi/v1/margin/maxBorrowable", CannedReply{200, R"({"amount":"1"})"});
  (void)c.max_borrowable("a b/+,&=~*\xc3\xa9", "X", false);
  // The fake decodes the query it received; the asset must come back unchanged and the signature
  // must check out over the decoded parameters.
  const auto r = fake.requests("/sapi/v1/margin/maxBorrowable").at(0);
  EXPECT_EQ(r.param("asset"), "a b/+,&=~*\xc3\xa9");
  EXPECT_TRUE(fake.signature_valid(r));
}

// A signed call with no parameters of its own sends exactly timestamp, recvWindow and signature,
// in that order.
TEST_F(ClientTest, EmptyParameterListSignsExactlyThreePairs) {
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, "[]"});
  auto c = client();
  EXPECT_EQ(c.margin_account_cross(), Json::array());
  const auto r = fake.requests("/sapi/v1/margin/account").at(0);
  EXPECT_THAT(r.keys(), ElementsAre("timestamp", "recvWindow", "signature"));
  // The receive window is fixed at 60000 ms.
  EXPECT_EQ(r.param("recvWindow"), "60000");
  EXPECT_TRUE(fake.signature_valid(r));
  // The key goes in a header, never in the query; a GET sends no body.
  EXPECT_EQ(r.headers.at("x-mbx-apikey"), "test-key");
  EXPECT_TRUE(r.body.empty());
}

// The caller's list is copied before the stamp, window and signature are added, so it keeps one
// entry while the request sends four.
TEST_F(ClientTest, CallerParametersAreNotChanged) {
  fake.on("POST", "/x", CannedReply{200, "{}"});
  auto c = client();
  const QueryParams params{{"a", "1"}};
  (void)c._signed("POST", "/x", params);
  EXPECT_EQ(params.size(), 1U);
  // The caller's parameters come first, then the three added ones.
  EXPECT_THAT(fake.requests("/x").at(0).keys(), ElementsAre("a", "timestamp", "recvWindow", "signature"));
}

// ---------------------------------------------------------------- signed call failures

TEST_F(ClientTest, NonOkStatusesFailWithPathAndBody) {
  // A signed call accepts only status 200: a 400, even a 201 or a 204 with an empty body, and a
  // 500 all throw "HTTP <status> <path> -> <body>".
  struct Case {
    int status;
    const char* body;
  };
  // The cases cover a client error with the exchange's error object, two other success statuses
  // and a server error.
  const Case cases[] = {
      {400, R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"},
      {201, "{}"},
      {204, ""},
      {500, "oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.on("POST", "/sapi/v1/margin/order", CannedReply{c.status, c.body});
    auto cl = client();
    try {
      (void)cl.market_buy_qty("BTCUSDC", 0.001, true, true, true);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "HTTP " + std::to_string(c.status) + " /sapi/v1/margin/order -> " + std::string(c.body));
    }
  }
}

TEST_F(ClientTest, AFailedCallTellsARefusalFromAnUnknownOutcome) {
  // Only the exchange's own error object with a 4xx status says the request was not
  // carried out; after anything else an order may stand.
  struct Case {
    const char* name;
    const char* method;
    CannedReply reply;
    RequestOutcome outcome;
  };
  // Refused needs a 4xx with the exchange's code object, and codes -1007 and -1006 still give
  // Unknown; HTML 4xx, 5xx, 201, a lost or cut connection and an unreadable 200 to a POST give
  // Unknown, while an unreadable 200 to a GET gives Unspecified.
  const Case cases[] = {
      {"insufficient balance", "POST",
       CannedReply{400, R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})"},
       RequestOutcome::Refused},
      {"too many requests", "POST", CannedReply{429, R"({"code":-1003,"msg":"Too many requests."})"},
       RequestOutcome::Refused},
      {"a stamp outside the window", "POST",
       CannedReply{400, R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})"},
       RequestOutcome::Refused},
      {"the exchange's back end timed out", "POST",
       CannedReply{408, R"({"code":-1007,"msg":"Timeout waiting for response from backend server."})"},
       RequestOutcome::Unknown},
      {"an unexpected answer of its message bus", "POST",
       CannedReply{400, R"({"code":-1006,"msg":"An unexpected response was received from the message bus."})"},
       RequestOutcome::Unknown},
      {"a 4xx that is not the exchange's", "POST", CannedReply{403, "<html>Forbidden</html>", "text/html"},
       RequestOutcome::Unknown},
      {"a server error with a code", "POST", CannedReply{503, R"({"code":-1001,"msg":"Internal error."})"},
       RequestOutcome::Unknown},
      {"a server error without one", "DELETE", CannedReply{502, "Bad Gateway", "text/plain"},
       RequestOutcome::Unknown},
      {"another success status", "POST", CannedReply{201, "{}"}, RequestOutcome::Unknown},
      {"an unreadable 200 to an order", "POST", CannedReply{200, "not json"}, RequestOutcome::Unknown},
      {"an unreadable 200 to a read", "GET", CannedReply{200, "not json"}, RequestOutcome::Unspecified},
      {"the connection lost after sending", "POST", CannedReply{.hang_up_silently = true},
       RequestOutcome::Unknown},
      {"an answer cut off", "DELETE", CannedReply{.hang_up = true}, RequestOutcome::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_clock::reset();  // the 429 pauses the exchange: each case sends its own request
    // The case's method decides which reply is used and which outcome is expected.
    fake.on(c.method, "/sapi/v1/margin/order", c.reply);
    auto cl = client();
    try {
      (void)cl._signed(c.method, "/sapi/v1/margin/order", {{"symbol", "BTCUSDC"}});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // On a mismatch the message is printed, to show which case failed.
      EXPECT_EQ(e.outcome(), c.outcome) << e.what();
    }
  }
}

// A key holding a line break is refused before any request is sent, so the error claims no
// outcome.
TEST_F(ClientTest, ACallStoppedBeforeSendingSaysNothingOfAnOutcome) {
  auto c = client("key\nwith a line break");
  try {
    (void)c.place_oco_sl_tp("BTCUSDC", "SELL", 0.01, 62000.0, 60000.0, 60000.0, true, true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.outcome(), RequestOutcome::Unspecified);
  }
  // Nothing reached the fake.
  EXPECT_THAT(fake.requests(), ::testing::IsEmpty());
}

// An error text keeps the status and path but neither the signature, the key nor the secret, even
// when the exchange echoes them back.
TEST_F(ClientTest, ErrorTextsNeverHoldSignatureKeyOrSecret) {
  // An exchange that echoes the whole query back must not leak it into logs.
  fake.on("GET", "/sapi/v1/margin/account", [](const SeenRequest& r) {
    // The handler builds its answer from the request it received, so the real query and key appear
    // in the body.
    return CannedReply{400, "{\"echo\":\"" + r.query + "\",\"key\":\"" + r.headers.at("x-mbx-apikey") + "\"}"};
  });
  auto c = client("my-api-key-123", "my-secret-456");
  try {
    (void)c.margin_account_cross();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    const std::string text = e.what();
    // The signature is read from the recorded request, the value the echo carried.
    const std::string sig = fake.requests("/sapi/v1/margin/account").at(0).param("signature");
    EXPECT_THAT(text, Not(HasSubstr(sig)));
    EXPECT_THAT(text, Not(HasSubstr("my-api-key-123")));
    EXPECT_THAT(text, Not(HasSubstr("my-secret-456")));
    // The quoting itself still happens; only the credentials are removed.
    EXPECT_THAT(text, HasSubstr("HTTP 400 /sapi/v1/margin/account -> "));
  }

  // The echo is taken out before a long body is cut, so the cut leaves no part of it.
  fake.on("GET", "/sapi/v1/margin/account", [](const SeenRequest& r) {
    // 295 x's, the key, then 1000 more: the key becomes "***" first, and the quote is cut at 300
    // characters.
    return CannedReply{400, std::string(295, 'x') + r.headers.at("x-mbx-apikey") + std::string(1000, 'x')};
  });
  try {
    (void)c.margin_account_cross();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // 295 x's plus "***" plus two x's make the 300 kept characters, then an ellipsis.
    EXPECT_EQ(std::string(e.what()),
              "HTTP 400 /sapi/v1/margin/account -> " + std::string(295, 'x') + "***xx\xE2\x80\xA6");
  }
}

// Where `text` holds a run of 12 characters of `secret`, that run; empty when none.
std::string run_of(const std::string& text, const std::string& secret) {
  // A 12-character slice at each offset of the 64-character secret, 53 slices in all, returning
  // the first one found in `text`.
  constexpr size_t kRun = 12;
  for (size_t at = 0; at + kRun <= secret.size(); ++at) {
    if (text.find(secret.substr(at, kRun)) != std::string::npos) return secret.substr(at, kRun);
  }
  return {};
}

// 64 characters drawn from letters and digits, none of them a run of "a" or "b".
std::string credential(size_t step, size_t start) {
  // Sixty characters: the digits, the uppercase letters and the lowercase letters from c to z, so
  // no credential character matches the 'a' and 'b' filler around an echo.
  static const std::string kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The character index steps by `step` from `start` modulo 60; with step 7 and start 3 the
  // credential begins "3A".
  for (size_t i = 0; i < 64; ++i) out += kChars[(i * step + start) % kChars.size()];
  return out;
}

// An answer that echoes the key or the secret inside a long text, whole or broken off,
// leaves no part of either in an error text or a log line: each is taken out of the
// whole answer before the quote is cut to 300 characters, on every path.
TEST_F(ClientTest, NoPartOfTheKeyOrSecretSurvivesTheCutOfAQuotedAnswer) {
  // Different steps and starts give a key and a secret that differ.
  const std::string key = credential(7, 3);
  const std::string secret = credential(11, 5);
  testing::TestCa ca;
  const testing::CertFiles cert = ca.issue("127.0.0.1");
  const testing::TlsFiles tls{cert.cert_path, cert.key_path};
  // 250 characters, then the credential, then more: a cut at 300 would keep 49 of its 64.
  const auto around = [](const std::string& echoed) { return std::string(250, 'a') + echoed + std::string(1000, 'b'); };
  // The JSON string is never closed, so the parser fails and its error quotes the raw text holding
  // the echo.
  const auto unterminated = [&](const std::string& echoed) { return R"({"msg":")" + around(echoed); };
  struct Case {
    const char* name;
    const char* path;
    std::function<CannedReply(const std::string& echoed)> reply;  // empty: the raw server's answer
    std::function<void(BinanceMarginClient&)> call;
  };
  const auto account = [](BinanceMarginClient& c) { (void)c.margin_account_cross(); };
  const auto ticker = [](BinanceMarginClient& c) { (void)c.ticker_price("BTCUSDC"); };
  // Forced, because the stored sync time would otherwise keep the clock from asking.
  const auto clock_sync = [](BinanceMarginClient& c) { c.sync_time(true); };
  // The last two cases have no reply function: a raw server puts the echo into its status line's
  // reason phrase instead of the body.
  const Case cases[] = {
      {"signed call, unterminated answer, status 200", "/sapi/v1/margin/account",
       [&](const std::string& e) { return CannedReply{200, unterminated(e)}; }, account},
      {"signed call, unterminated answer, status 400", "/sapi/v1/margin/account",
       [&](const std::string& e) { return CannedReply{400, unterminated(e)}; }, account},
      {"public call, unterminated answer, status 200", "/api/v3/ticker/price",
       [&](const std::string& e) { return CannedReply{200, unterminated(e)}; }, ticker},
      {"clock, unterminated answer, status 200 (log line)", "/api/v3/time",
       [&](const std::string& e) { return CannedReply{200, unterminated(e)}; }, clock_sync},
      {"price that is no number", "/api/v3/ticker/price",
       [&](const std::string& e) { return CannedReply{200, R"({"price":")" + around(e) + R"("})"}; }, ticker},
      {"borrow limit that is no number", "/sapi/v1/margin/maxBorrowable",
       [&](const std::string& e) { return CannedReply{200, R"({"amount":")" + around(e) + R"("})"}; },
       [](BinanceMarginClient& c) { (void)c.max_borrowable("BTC", "BTCUSDC", true); }},
      {"reason phrase of a public call", "", {}, ticker},
      {"reason phrase of the clock (log line)", "", {}, clock_sync},
  };
  for (const Case& c : cases) {
    // Each case runs once with the key echoed and once with the secret.
    for (const std::string* echoed : {&key, &secret}) {
      SCOPED_TRACE(std::string(c.name) + (echoed == &key ? ", the key" : ", the secret"));
      exchange_clock::reset();
      exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());  // no clock request but the case's own
      lines.clear();
      // A fresh fake per case, keyed with the same secret, so the client's signatures check out.
      FakeExchange exchange(secret, tls, ca.ca_file());
      std::optional<testing::RawHttpsServer> raw;
      ExchangeEndpoint endpoint = exchange.endpoint(&clock);
      // Cases with a reply answer through the fake; the rest point the client at the raw server.
      if (c.reply) {
        exchange.on("GET", c.path, c.reply(*echoed));
      } else {
        // A 400 whose reason phrase is the 1314-character echo text, with a two-byte "{}" body and
        // the connection closed after it.
        raw.emplace(cert, "HTTP/1.1 400 " + around(*echoed) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        endpoint.base_url = raw->base_url();
      }
      // The client logs into `lines`, where the clock cases report their failures.
      BinanceMarginClient client(key, secret, [this](const std::string& line) { lines.push_back(line); }, endpoint);
      std::string reported;
      // Only the error is kept; which paths throw and which only log differ per case.
      try {
        c.call(client);
      } catch (const Error& e) {
        reported = e.what();
      }
      // The error text and every log line are checked together, since the clock path reports only
      // through the log.
      for (const std::string& line : lines) reported += "\n" + line;
      EXPECT_THAT(reported, HasSubstr("aaa***bbb"));  // the echo was reported, taken out whole
      // No 12-character slice of either credential remains anywhere in the report.
      EXPECT_EQ(run_of(reported, key), "");
      EXPECT_EQ(run_of(reported, secret), "");
      // The echo text alone is 1314 characters, so a report under 1000 shows the quote was cut.
      EXPECT_LT(reported.size(), 1000U);
    }
  }
  // The last case leaves a sync time set; resetting keeps it from reaching later tests.
  exchange_clock::reset();
}

// What a reply gives its readers holds no credential either: not in a text, not in a
// key, also when the answer writes it with JSON escapes, so no reader that quotes a
// field (an amount that is no number, an order id) can show one.
TEST_F(ClientTest, AReplyHoldsNoCredentialInAnyTextOrKeyEscapedOrNot) {
  const std::string key = credential(7, 3);
  const std::string secret = credential(11, 5);
  // No TLS here: only the parsed reply is checked.
  FakeExchange exchange(secret);
  // The key's first character as a \u escape: a scrub of the answer's bytes would miss it.
  const std::string escaped_key = "\\u00" + [&] {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(key[0]));
    return std::string(hex);
  }() + key.substr(1);
  // The key appears escaped inside a text, the secret as an object key, the key alone in an array,
  // and key plus secret as a nested object key.
  exchange.on("GET", "/sapi/v1/margin/account",
              CannedReply{200, R"({"a":")" + std::string(250, 'a') + escaped_key + R"(b",")" + secret +
                                   R"(":[")" + key + R"(",{")" + key + secret + R"(":"x"}],"n":1})"});
  BinanceMarginClient client(key, secret, [this](const std::string& line) { lines.push_back(line); },
                             exchange.endpoint(&clock));
  // The reply is scrubbed after JSON decoding, so escaped forms are caught too.
  const Json reply = client.margin_account_cross();
  const std::string text = reply.dump();
  EXPECT_EQ(run_of(text, key), "");
  EXPECT_EQ(run_of(text, secret), "");
  // The decoded key is replaced by "***" in the middle of the text, leaving the 'b' after it.
  EXPECT_EQ(reply["a"], std::string(250, 'a') + "***b");
  // Each credential is replaced on its own: the secret key becomes "***" and the key-plus-secret
  // key becomes six stars.
  EXPECT_EQ(reply["***"], Json::parse(R"(["***",{"******":"x"}])"));
  // Numbers and other non-text values are left as they were.
  EXPECT_EQ(reply["n"], 1);
}

// Every error text quotes at most 300 characters of what the exchange sent, so a megabyte of
// answer yields a short message.
TEST_F(ClientTest, AMegabyteFromTheExchangeIsQuotedCutInErrorTexts) {
  // One mebibyte of 'x', far beyond any quote.
  const std::string mib(1024 * 1024, 'x');
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string cut_string = "\"" + std::string(299, 'x') + ellipsis;  // a JSON string's first 300 characters
  const std::string long_pair(5000, 'A');
  // The full URL a 5000-letter pair makes; its first 300 characters are expected in the error.
  const std::string ticker_url = fake.base_url() + "/api/v3/ticker/price?symbol=" + long_pair;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    CannedReply reply;
    std::function<void(BinanceMarginClient&)> call;
    std::string starts;
    std::string ends;
  };
  const auto ticker = [](BinanceMarginClient& c) { (void)c.ticker_price("BTCUSDC"); };
  const auto account = [](BinanceMarginClient& c) { (void)c.margin_account_cross(); };
  // The start of the JSON library's error for an invalid escape after a string.
  const std::string bad_escape_error = "invalid JSON in reply: [json.exception.parse_error.101] parse error at line 1";
  // The library's last-read token is quoted cut to 300 characters.
  const std::string bad_escape_end = "forbidden character after backslash; last read: '" + cut_string + "'";
  // Error bodies, non-numeric prices and amounts, and over-long URLs are each cut to 300
  // characters plus an ellipsis.
  const Case cases[] = {
      {"public answer with a bad escape", "GET", "/api/v3/ticker/price",
       CannedReply{200, R"({"price":")" + mib + R"(\q"})"}, ticker, bad_escape_error, bad_escape_end},
      {"signed answer with a bad escape", "GET", "/sapi/v1/margin/account",
       CannedReply{200, R"({"assets":")" + mib + R"(\q"})"}, account, bad_escape_error, bad_escape_end},
      {"error body", "GET", "/sapi/v1/margin/account", CannedReply{400, mib}, account,
       "HTTP 400 /sapi/v1/margin/account -> " + std::string(300, 'x') + ellipsis, ""},
      {"price that is no number", "GET", "/api/v3/ticker/price", CannedReply{200, R"({"price":")" + mib + R"("})"},
       ticker, "ticker price is not a decimal number: " + cut_string, ""},
      {"amount that is no number", "GET", "/sapi/v1/margin/maxBorrowable",
       CannedReply{200, R"({"amount":")" + mib + R"("})"},
       [](BinanceMarginClient& c) { (void)c.max_borrowable("BTC", "BTCUSDC", true); },
       "maxBorrowable amount is not a decimal number: " + cut_string, ""},
      {"refused pair of 5000 letters", "GET", "/api/v3/ticker/price", CannedReply{400, "{}"},
       [&](BinanceMarginClient& c) { (void)c.ticker_price(long_pair); },
       "400 Client Error: Bad Request for url: " + ticker_url.substr(0, 300) + ellipsis, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());  // no clock request
    // Only the case's path and method are set; other paths keep earlier replies.
    fake.on(c.method, c.path, c.reply);
    auto cl = client();
    try {
      c.call(cl);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string text = e.what();
      // Cases with no end check expect the whole text exactly.
      if (c.ends.empty()) {
        EXPECT_EQ(text, c.starts);
      } else {
        EXPECT_THAT(text, ::testing::StartsWith(c.starts));
        EXPECT_THAT(text, ::testing::EndsWith(c.ends));
        // Between the checked start and end lies the library's own detail; the whole stays under
        // 700 characters.
        EXPECT_LT(text.size(), 700u);
      }
    }
  }
}

// A 200 whose body is no JSON throws rather than returning a value.
TEST_F(ClientTest, OkWithoutJsonIsADecodingError) {
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, "not json"});
  auto c = client();
  EXPECT_THROW((void)c.margin_account_cross(), Error);
}

// Replies nested deeper than 1000 levels are refused on the public and the signed path alike.
TEST_F(ClientTest, RepliesNestedTooDeeplyFailTheCallWithAnError) {
  // 100,000 opening brackets and as many closing ones.
  const std::string deep_list = std::string(100'000, '[') + std::string(100'000, ']');
  fake.on("GET", "/api/v3/ticker/price", CannedReply{200, testing::repro_input("deep_price.json")});
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, deep_list});
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, deep_list});
  auto c = client();
  // One matcher serves all three calls, which must report the same depth limit.
  const auto too_deep = ThrowsMessage<Error>(HasSubstr("nested deeper than 1000 levels"));
  EXPECT_THAT([&] { (void)c.ticker_price("BTCUSDC"); }, too_deep);
  EXPECT_THAT([&] { (void)c.exchange_filters("BTCUSDC"); }, too_deep);
  EXPECT_THAT([&] { (void)c.margin_account_cross(); }, too_deep);

  // At the limit the reply is read, and a price that is no number is refused as such.
  fake.on("GET", "/api/v3/ticker/price",
          CannedReply{200, R"({"price":)" + std::string(999, '[') + std::string(999, ']') + "}"});
  // 999 arrays inside the object make 1000 levels, which is read; the price, being an array, then
  // fails as no decimal number.
  EXPECT_THAT([&] { (void)c.ticker_price("BTCUSDC"); }, ThrowsMessage<Error>(HasSubstr("not a decimal number")));
}

// A connection dropped mid-answer surfaces as an Error, not as an empty reply.
TEST_F(ClientTest, TransportFailureReachesTheCaller) {
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{.hang_up = true});
  auto c = client();
  EXPECT_THROW((void)c.margin_account_cross(), Error);
}

TEST_F(ClientTest, AnOrderChangingCallWhoseConnectionDiesIsNeverSentAgain) {
  // A reused keep-alive connection that dies before the first byte of the answer
  // tempts an HTTP client to send the request again on a new one: for an order or
  // a cancellation that would be a second order or a second cancellation.
  struct Case {
    const char* method;
    const char* path;
  };
  // One order placement and one bulk cancellation, both changing state.
  const Case cases[] = {{"POST", "/sapi/v1/margin/order"}, {"DELETE", "/sapi/v1/margin/openOrders"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case starts unpaused with an empty record.
    exchange_clock::reset();
    fake.clear();
    fake.on(c.method, c.path, CannedReply{.hang_up_silently = true});
    // The two account reads leave a keep-alive connection open for the order call to reuse.
    fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, "{}"});
    auto cl = client();
    (void)cl.margin_account_cross();  // a connection that a later call could reuse
    (void)cl.margin_account_cross();
    try {
      (void)cl._signed(c.method, c.path, {{"symbol", "BTCUSDC"}});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("HTTP ")));  // the transport's error, not an answer
    }
    // The fake saw the order request exactly once, so it was not sent again.
    EXPECT_EQ(fake.requests(c.path).size(), 1U);
  }
}

// A 400 with code -1021 marks the clock stale: the failed call is not repeated, but the next
// signed call from any client syncs first; code -1022 or a bare "-1021" body leaves the cache
// alone.
TEST_F(ClientTest, AStampOutsideTheReceiveWindowMakesTheNextSignedCallSynchroniseFirst) {
  const char* outside = R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})";
  struct Case {
    const char* body;
    bool resyncs;
  };
  const Case cases[] = {
      {outside, true},
      {R"({"code":-1022,"msg":"Signature for this request is not valid."})", false},
      {"-1021", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    exchange_clock::reset();
    fake.clear();
    lines.clear();
    // The first sync gives an offset of 100.
    fake.set_server_time(local_ms() + 100);
    fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, "{}"});
    // The queued 400 answers the first account read only; later reads get the standing 200.
    fake.queue("GET", "/sapi/v1/margin/account", CannedReply{400, c.body});
    auto cl = client();
    cl.sync_time();
    fake.set_server_time(local_ms() + 4000);  // the local clock jumped back meanwhile
    EXPECT_THROW((void)cl.margin_account_cross(), Error);
    EXPECT_EQ(fake.requests("/sapi/v1/margin/account").size(), 1U);  // not retried
    EXPECT_EQ(fake.requests("/api/v3/time").size(), 1U);

    // A new client, because the need to sync again is shared by the whole process.
    auto next = client();
    (void)next.margin_account_cross();
    const auto reqs = fake.requests();
    ASSERT_FALSE(reqs.empty());
    // Requests are time, failed read, time, read: the last one stamped with the new offset of
    // 4000.
    if (c.resyncs) {
      ASSERT_EQ(reqs.size(), 4U);
      EXPECT_EQ(reqs[2].path, "/api/v3/time");
      EXPECT_EQ(reqs[3].param("timestamp"), std::to_string(local_ms() + 4000));
      EXPECT_EQ(exchange_clock::GLOBAL_TIME_OFFSET_MS.load(), 4000);
    } else {
      // No new time request: the third request is the read, still stamped with the cached offset
      // of 100.
      ASSERT_EQ(reqs.size(), 3U);
      EXPECT_EQ(reqs[2].param("timestamp"), std::to_string(local_ms() + 100));
    }
  }
}

// Keys holding line breaks, a space, a tab, non-ASCII bytes or a NUL are refused before any
// traffic, and the error never quotes them.
TEST_F(ClientTest, KeyOutsideVisibleAsciiIsRefusedBeforeAnyTraffic) {
  // The length argument keeps the NUL inside the string.
  for (const std::string& key : std::vector<std::string>{"abc\r\nX-Evil: 1", "abc def", "ab\tc", "cl\xc3\xa9", std::string("a\0b", 3)}) {
    SCOPED_TRACE(key);
    fake.clear();
    auto c = client(key);
    try {
      (void)c.margin_account_cross();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr(key)));
    }
    c.cancel_open_orders("BTCUSDC", true);  // never fails, sends nothing either
    // Neither the read nor the cancellation sent anything.
    EXPECT_TRUE(fake.requests().empty());
  }
}

// Four clients, each syncing then reading: only the first sync asks, so 1 time request and 4 reads
// make 5 requests, all on one connection.
TEST_F(ClientTest, ManySignedCallsFromManyClientsShareOneConnection) {
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, "{}"});
  for (int i = 0; i < 4; ++i) {
    auto c = client();
    c.sync_time();
    (void)c.margin_account_cross();
  }
  std::set<std::string> connections;
  for (const auto& r : fake.requests()) connections.insert(r.connection);
  // The count of 5 also shows the sync cache held across clients.
  EXPECT_EQ(fake.requests().size(), 5U);
  EXPECT_EQ(connections.size(), 1U);
}

// Signed calls over HTTPS succeed only when the certificate chains to the CA handed to the client
// and names the host.
TEST(ClientTls, SignedCallsOverHttpsVerifyTheCertificate) {
  // Not a fixture test, so the clock is reset here at both ends.
  exchange_clock::reset();
  testing::TestCa ca;
  testing::TestCa stranger("Stranger CA");
  const auto good = ca.issue("127.0.0.1");
  const auto wrong = ca.issue("not-this-host.example");
  {
    FakeExchange fake("s", testing::TlsFiles{good.cert_path, good.key_path}, ca.ca_file());
    fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, R"({"tls":true})"});
    BinanceMarginClient c("k", "s", {}, fake.endpoint());
    EXPECT_EQ(c.margin_account_cross()["tls"], true);
    EXPECT_TRUE(fake.signature_valid(fake.requests("/sapi/v1/margin/account").at(0)));
  }
  {
    // The same certificate with the stranger's CA file in place of the issuer's: the handshake
    // fails and no request is recorded.
    FakeExchange fake("s", testing::TlsFiles{good.cert_path, good.key_path}, stranger.ca_file());
    BinanceMarginClient c("k", "s", {}, fake.endpoint());
    EXPECT_THROW((void)c.margin_account_cross(), Error);
    EXPECT_TRUE(fake.requests().empty());
  }
  {
    // Issued by the right CA for another host name: refused before any request.
    FakeExchange fake("s", testing::TlsFiles{wrong.cert_path, wrong.key_path}, ca.ca_file());
    BinanceMarginClient c("k", "s", {}, fake.endpoint());
    EXPECT_THROW((void)c.margin_account_cross(), Error);
    EXPECT_TRUE(fake.requests().empty());
  }
  exchange_clock::reset();
}

// ---------------------------------------------------------------- market data

TEST_F(ClientTest, TickerPrice) {
  // Prices arrive as decimal strings and are read as doubles.
  fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"symbol":"BTCUSDC","price":"64123.45000000"})"});
  auto c = client();
  // The pair name is sent as given, its space form-encoded as '+'.
  EXPECT_EQ(c.ticker_price("btc usdc"), 64123.45);
  const auto r = fake.requests("/api/v3/ticker/price").at(0);
  EXPECT_EQ(r.query, "symbol=btc+usdc");
  // A public call carries no key header.
  EXPECT_FALSE(r.has_header("x-mbx-apikey"));

  fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"price":"0"})"});
  // A price of zero is accepted.
  EXPECT_EQ(c.ticker_price("X"), 0.0);
  // A missing price, a non-numeric one and a reply that is no object all throw.
  for (const char* body : {R"({"symbol":"X"})", R"({"price":"abc"})", "[]"}) {
    SCOPED_TRACE(body);
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, body});
    EXPECT_THROW((void)c.ticker_price("X"), Error);
  }
  fake.on("GET", "/api/v3/ticker/price", CannedReply{400, R"({"code":-1121})"});
  try {
    (void)c.ticker_price("X");
    ADD_FAILURE();
  } catch (const Error& e) {
    // Public calls report errors as "<status> <reason> for url: <full url>", unlike the "HTTP
    // <status> <path> -> <body>" form of signed calls.
    EXPECT_EQ(std::string(e.what()),
              "400 Client Error: Bad Request for url: " + fake.base_url() + "/api/v3/ticker/price?symbol=X");
  }
}

// Public GETs accept only status 200; a redirect, a 201 or a 204 each throws naming the status and
// its reason.
TEST_F(ClientTest, PublicGetsTakeOnlyStatus200WhateverTheBody) {
  struct Call {
    const char* path;
    const char* body;  // a good answer to the call
    std::function<void(BinanceMarginClient&)> run;
  };
  const Call calls[] = {
      {"/api/v3/ticker/price", R"({"symbol":"BTCUSDC","price":"64123.45"})",
       [](BinanceMarginClient& c) { (void)c.ticker_price("BTCUSDC"); }},
      {"/api/v3/exchangeInfo", R"({"symbols":[{"symbol":"BTCUSDC","filters":[]}]})",
       [](BinanceMarginClient& c) { (void)c.exchange_filters("BTCUSDC"); }},
      {"/api/v3/klines", R"([[1700000000000,"1","2","0.5","1.5","10",1]])",
       [](BinanceMarginClient& c) { (void)c.klines_1d("BTCUSDC"); }},
      {"/api/v3/time", R"({"serverTime":1700000000000})", [](BinanceMarginClient& c) { (void)c._server_time(); }},
  };
  // Each status with the reason phrase expected in the message.
  const std::pair<int, const char*> statuses[] = {{302, "Found"}, {201, "Created"}, {204, "No Content"}};
  for (const Call& call : calls) {
    for (const auto& [status, reason] : statuses) {
      SCOPED_TRACE(std::string(call.path) + " " + std::to_string(status));
      CannedReply reply{status, status == 204 ? "" : call.body};  // a 204 has no body
      // The Location header points elsewhere; the error names the fake's URL, so no redirect was
      // followed.
      reply.headers = {{"Location", "https://elsewhere.invalid" + std::string(call.path)}};
      fake.on("GET", call.path, reply);
      auto c = client();
      EXPECT_THAT([&] { call.run(c); },
                  ThrowsMessage<Error>(HasSubstr(std::to_string(status) + " Unexpected Status: " + reason +
                                                 " for url: " + fake.base_url() + call.path)));
    }
    // The same body with a 200 passes, so only the status caused the failures.
    fake.on("GET", call.path, CannedReply{200, call.body});
    auto c = client();
    EXPECT_NO_THROW(call.run(c)) << call.path;
  }
}

TEST_F(ClientTest, ExchangeFiltersAreCachedPerClientAndSymbol) {
  // Filters are keyed by type; two LOT_SIZE objects test which one is kept.
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, R"({"symbols":[{"symbol":"ETHUSDC","filters":[
      {"filterType":"PRICE_FILTER","tickSize":"0.01000000"},
      {"filterType":"LOT_SIZE","stepSize":"0.00010000","minQty":"0.00010000"},
      {"filterType":"LOT_SIZE","stepSize":"0.00100000","minQty":"0.00100000"}]},
      {"symbol":"OTHER","filters":[]}]})"});
  auto c = client();
  const ExchangeFilters f = c.exchange_filters("BTCUSDC");
  EXPECT_EQ(f["PRICE_FILTER"]["tickSize"], "0.01000000");
  EXPECT_EQ(f["LOT_SIZE"]["stepSize"], "0.00100000");  // the later object wins
  // Each entry keeps its filterType field.
  EXPECT_EQ(f["LOT_SIZE"]["filterType"], "LOT_SIZE");
  // The second call for the same name is served from the cache.
  EXPECT_EQ(c.exchange_filters("BTCUSDC"), f);
  EXPECT_EQ(fake.requests("/api/v3/exchangeInfo").size(), 1U);
  (void)c.exchange_filters("btcusdc");  // another cache entry
  // A differently cased name is a separate entry and is read again.
  EXPECT_EQ(fake.requests("/api/v3/exchangeInfo").size(), 2U);
  (void)client().exchange_filters("BTCUSDC");  // another client
  // A new client made by the fixture has its own cache, hence a third read.
  EXPECT_EQ(fake.requests("/api/v3/exchangeInfo").size(), 3U);
  EXPECT_EQ(fake.requests("/api/v3/exchangeInfo").at(0).query, "symbol=BTCUSDC");
}

// Each filter type appears once, at the place of its first object, with the values of its last.
TEST_F(ClientTest, AReplyOfManyFilterTypesKeepsEachTypeOnceInItsFirstPlace) {
  // Some 1.4 MB: 50,000 filter types, the quantity filter listed first and last.
  std::string filters = R"({"filterType":"LOT_SIZE","stepSize":"1"})";
  // 50,000 distinct types between the two LOT_SIZE objects.
  for (int i = 0; i < 50'000; ++i) filters += R"(,{"filterType":"F)" + std::to_string(i) + R"(","n":1})";
  filters += R"(,{"filterType":"LOT_SIZE","stepSize":"0.001"})";
  fake.on("GET", "/api/v3/exchangeInfo",
          CannedReply{200, R"({"symbols":[{"symbol":"BTCUSDC","filters":[)" + filters + "]}]}"});
  const ExchangeFilters f = client().exchange_filters("BTCUSDC");
  // 50,000 types plus one LOT_SIZE.
  ASSERT_EQ(f.size(), 50'001U);
  EXPECT_EQ(f.begin().key(), "LOT_SIZE");
  // The position is the first object's, the step size the last's.
  EXPECT_EQ(f["LOT_SIZE"]["stepSize"], "0.001");
  EXPECT_EQ(f.back()["filterType"], "F49999");
}

TEST_F(ClientTest, ExchangeFiltersFailuresAreNotCached) {
  auto c = client();
  // No symbols, no symbols key, and a filter without a type all throw, and none of them is cached.
  for (const char* body : {R"({"symbols":[]})", R"({})", R"({"symbols":[{"filters":[{"stepSize":"1"}]}]})"}) {
    SCOPED_TRACE(body);
    fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, body});
    EXPECT_THROW((void)c.exchange_filters("BTCUSDC"), Error);
  }
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, R"({"symbols":[{"symbol":"BTCUSDC"}]})"});
  // A pair with no filters gives an empty object.
  EXPECT_EQ(c.exchange_filters("BTCUSDC"), Json::object());
  EXPECT_EQ(c.exchange_filters("BTCUSDC"), Json::object());
  // Three failed reads plus one successful one: the empty result is cached, so the second call
  // sends nothing.
  EXPECT_EQ(fake.requests("/api/v3/exchangeInfo").size(), 4U);
}

// An exchange-information reply whose pair has the given price step.
std::string filters_reply(const std::string& tick_size) {
  // Only a price filter, whose tick size tells which reply was served.
  return R"({"symbols":[{"symbol":"BTCUSDC","filters":[{"filterType":"PRICE_FILTER","tickSize":")" + tick_size +
         R"("}]}]})";
}

// Clients handed one cache read a pair once between them; without a cache each client reads once.
TEST_F(ClientTest, ClientsSharingACacheReadThePairOnceAndOthersOncePerClient) {
  struct Case {
    const char* name;
    bool shared;
    std::size_t reads;
  };
  const Case cases[] = {
      {"one cache handed to both clients", true, 1},
      {"each client with its own cache", false, 2},
  };
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, filters_reply("0.01")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear();
    // Null gives each client a cache of its own.
    const auto cache = c.shared ? std::make_shared<PairFiltersCache>() : nullptr;
    auto first = client_with(cache);
    auto second = client_with(cache);
    const ExchangeFilters f = first.exchange_filters("BTCUSDC");
    EXPECT_EQ(f["PRICE_FILTER"]["tickSize"], "0.01");
    EXPECT_EQ(first.exchange_filters("BTCUSDC"), f);
    EXPECT_EQ(second.exchange_filters("BTCUSDC"), f);
    EXPECT_EQ(second.exchange_filters("BTCUSDC"), f);
    // One read when shared, two when not.
    EXPECT_EQ(filter_reads("BTCUSDC"), c.reads);
  }
}

// At exactly the maximum age shared filters are read again, 1 µs earlier they are not; unlike the
// clock cache, a local clock set back also forces a read.
TEST_F(ClientTest, SharedFiltersAreReadAgainOnceTheyAreTenMinutesOld) {
  using std::chrono::microseconds;
  struct Case {
    const char* name;
    microseconds later;
    bool reads_again;
  };
  const Case cases[] = {
      {"just younger", FILTERS_MAX_AGE - microseconds(1), false},
      {"exactly the age", FILTERS_MAX_AGE, true},
      {"well older", FILTERS_MAX_AGE * 3, true},
      {"clock set back", microseconds(-1'000'000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear();
    // The queued reply serves the first read with 0.01, later reads get 0.10, so the tick size
    // shows which read answered.
    fake.queue("GET", "/api/v3/exchangeInfo", CannedReply{200, filters_reply("0.01")});
    fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, filters_reply("0.10")});
    const WallTime start = clock.now();
    const auto cache = std::make_shared<PairFiltersCache>();
    EXPECT_EQ(client_with(cache).exchange_filters("BTCUSDC")["PRICE_FILTER"]["tickSize"], "0.01");
    // A new client at the moved time checks the cached entry's age.
    clock.set(start + c.later);
    auto later = client_with(cache);
    EXPECT_EQ(later.exchange_filters("BTCUSDC")["PRICE_FILTER"]["tickSize"], c.reads_again ? "0.10" : "0.01");
    EXPECT_EQ(filter_reads("BTCUSDC"), c.reads_again ? 2U : 1U);
    // What was read again is kept in turn.
    EXPECT_EQ(later.exchange_filters("BTCUSDC")["PRICE_FILTER"]["tickSize"], c.reads_again ? "0.10" : "0.01");
    // The fresh result is stored: no third read.
    EXPECT_EQ(filter_reads("BTCUSDC"), c.reads_again ? 2U : 1U);
    clock.set(start);
  }
}

// A 400 with code -1013 for a filter drops only that pair's entry from the shared cache; a balance
// refusal or a server error leaves the filters cached.
TEST_F(ClientTest, AnOrderRefusedForAFilterDropsThatPairsFilters) {
  using Place = std::function<void(BinanceMarginClient&)>;
  // A single market buy; the OCO below places a pair of exit orders.
  const Place single = [](BinanceMarginClient& c) { (void)c.market_buy_qty("BTCUSDC", 0.001, false, true, true); };
  const Place oco = [](BinanceMarginClient& c) {
    (void)c.place_oco_sl_tp("BTCUSDC", "SELL", 0.001, 110, 90, 89.5, false, true);
  };
  struct Case {
    const char* name;
    const char* path;
    const Place* place;
    int status;
    const char* body;
    RequestOutcome outcome;
    bool dropped;
  };
  // Filter failures on both order paths, balance refusals on both, and a 503 that carries the
  // filter code.
  const Case cases[] = {
      {"single order, lot size", "/sapi/v1/margin/order", &single, 400,
       R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})", RequestOutcome::Refused, true},
      {"OCO, price filter", "/sapi/v1/margin/order/oco", &oco, 400,
       R"({"code":-1013,"msg":"Filter failure: PRICE_FILTER"})", RequestOutcome::Refused, true},
      {"single order, insufficient balance", "/sapi/v1/margin/order", &single, 400,
       R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})", RequestOutcome::Refused,
       false},
      {"OCO, insufficient balance", "/sapi/v1/margin/order/oco", &oco, 400,
       R"({"code":-2010,"msg":"Account has insufficient balance for requested action."})", RequestOutcome::Refused,
       false},
      // A server error may have placed the order: it says nothing of the filters.
      {"single order, server error", "/sapi/v1/margin/order", &single, 503,
       R"({"code":-1013,"msg":"Filter failure: LOT_SIZE"})", RequestOutcome::Unknown, false},
  };
  fake.on("GET", "/api/v3/exchangeInfo", CannedReply{200, filters_reply("0.01")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear();
    fake.on("POST", c.path, CannedReply{c.status, c.body});
    const auto cache = std::make_shared<PairFiltersCache>();
    // The reader fills the shared cache with both pairs before the order.
    auto reader = client_with(cache);
    (void)reader.exchange_filters("BTCUSDC");
    (void)reader.exchange_filters("ETHUSDC");
    // The trader shares the cache, so its refusal can drop the reader's entry.
    auto trader = client_with(cache);
    try {
      (*c.place)(trader);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The caller gets the error exactly as the exchange's answer made it.
      EXPECT_EQ(e.what(), "HTTP " + std::to_string(c.status) + " " + c.path + " -> " + c.body);
      // The drop does not change the outcome the caller sees.
      EXPECT_EQ(e.outcome(), c.outcome);
    }
    (void)client_with(cache).exchange_filters("BTCUSDC");
    (void)client_with(cache).exchange_filters("ETHUSDC");
    // A dropped entry costs one more read; a kept one does not.
    EXPECT_EQ(filter_reads("BTCUSDC"), c.dropped ? 2U : 1U);
    // The other pair was read once only.
    EXPECT_EQ(filter_reads("ETHUSDC"), 1U);  // another pair's filters stay
  }
}

TEST_F(ClientTest, KlinesAskForOneDayOfFiveMinuteCandles) {
  // One candle row, so the default call returns one element.
  fake.on("GET", "/api/v3/klines", CannedReply{200, R"([[1700000000000,"1","2","0.5","1.5","10",1]])"});
  auto c = client();
  EXPECT_EQ(c.klines_1d("BTCUSDC").size(), 1U);
  (void)c.klines_1d("BTCUSDC", "1m", 10.9);
  const auto r = fake.requests("/api/v3/klines");
  // By default five-minute candles, limit 288, which is 24 h × 12 per hour.
  EXPECT_EQ(r.at(0).query, "symbol=BTCUSDC&interval=5m&limit=288");
  // A limit of 10.9 is sent as 10: the fraction is dropped.
  EXPECT_EQ(r.at(1).query, "symbol=BTCUSDC&interval=1m&limit=10");
}

// ---------------------------------------------------------------- account

TEST_F(ClientTest, MaxBorrowableReplies) {
  // A missing, empty or null amount gives 0; a decimal string or a number is read; a non-numeric
  // string or a reply that is no object throws.
  struct Case {
    const char* body;
    std::optional<double> expected;  // none: error
  };
  const Case cases[] = {
      {R"({})", 0.0},
      {R"({"amount":""})", 0.0},
      {R"({"amount":"0"})", 0.0},
      {R"({"amount":"1.69248805","borrowLimit":"9"})", 1.69248805},
      {R"({"amount":2.5})", 2.5},
      {R"({"amount":null})", 0.0},
      {R"({"amount":"lots"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  auto c = client();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    fake.on("GET", "/sapi/v1/margin/maxBorrowable", CannedReply{200, cs.body});
    if (cs.expected) {
      EXPECT_EQ(c.max_borrowable("USDC", "BTCUSDC", true), *cs.expected);
    } else {
      EXPECT_THROW((void)c.max_borrowable("USDC", "BTCUSDC", true), Error);
    }
  }
  fake.on("GET", "/sapi/v1/margin/maxBorrowable", CannedReply{200, R"({"amount":"1"})"});
  (void)c.max_borrowable("BTC", "BTCUSDC", false);
  const auto r = fake.requests("/sapi/v1/margin/maxBorrowable");
  // Isolated mode adds isolatedSymbol; cross mode sends the asset alone.
  EXPECT_EQ(testing::describe(r.at(0)), "GET /sapi/v1/margin/maxBorrowable asset=USDC&isolatedSymbol=BTCUSDC");
  EXPECT_EQ(testing::describe(r.back()), "GET /sapi/v1/margin/maxBorrowable asset=BTC");
}

// Amounts are sent with 8 decimals, 0.00012 as 0.00012000 and 1.5 as 1.50000000; the type is
// uppercased; isIsolated=TRUE and the symbol appear only in isolated mode.
TEST_F(ClientTest, AccountsAndBorrowRepay) {
  fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, R"({"userAssets":[]})"});
  fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, R"({"assets":[]})"});
  fake.on("POST", "/sapi/v1/margin/borrow-repay", CannedReply{200, R"({"tranId":1})"});
  auto c = client();
  EXPECT_EQ(c.margin_account_cross()["userAssets"], Json::array());
  EXPECT_EQ(c.margin_account_isolated("BTCUSDC")["assets"], Json::array());
  EXPECT_EQ(c.borrow_repay("USDC", "0.00012", "repay", true, "BTCUSDC")["tranId"], 1);
  (void)c.borrow_repay("BTC", 1.5, "Repay", false, "BTCUSDC");
  (void)c.borrow_repay("BTC", 1, "", false, "BTCUSDC");
  // The request list without timestamp, window and signature, in the order sent; an empty type is
  // sent as an empty value.
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre("GET /sapi/v1/margin/account", "GET /sapi/v1/margin/isolated/account symbols=BTCUSDC",
                          "POST /sapi/v1/margin/borrow-repay "
                          "asset=USDC&amount=0.00012000&type=REPAY&isIsolated=TRUE&symbol=BTCUSDC",
                          "POST /sapi/v1/margin/borrow-repay asset=BTC&amount=1.50000000&type=REPAY",
                          "POST /sapi/v1/margin/borrow-repay asset=BTC&amount=1.00000000&type="));
}

// Non-numeric text, "nan", "inf", null, an array and an infinite double are each refused with
// nothing sent.
TEST_F(ClientTest, BorrowRepayRefusesBadAmountsBeforeSending) {
  auto c = client();
  for (const Json& amount : {Json("abc"), Json("nan"), Json("inf"), Json(nullptr), Json::array(),
                             Json(std::numeric_limits<double>::infinity())}) {
    SCOPED_TRACE(amount.dump());
    EXPECT_THROW((void)c.borrow_repay("USDC", amount, "REPAY", false, "BTCUSDC"), Error);
  }
  EXPECT_TRUE(fake.requests().empty());
}

// ---------------------------------------------------------------- open orders and cancellation

TEST_F(ClientTest, OpenOrdersCarryTheIsolatedFlagBothWays) {
  // The open-orders read always sends isIsolated, as TRUE or FALSE.
  fake.on("GET", "/sapi/v1/margin/openOrders", CannedReply{200, "[]"});
  auto c = client();
  EXPECT_EQ(c.open_orders("BTCUSDC", false), Json::array());
  (void)c.open_orders("BTCUSDC", true);
  EXPECT_THAT(fake.calls_without_time(),
              ElementsAre("GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=FALSE",
                          "GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE"));
}

// Cancellation first tries the bulk DELETE; when that fails it lists open orders and cancels each
// by id, never throwing.
TEST_F(ClientTest, CancellationFallbackPaths) {
  const std::string bulk_iso = "DELETE /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
  const std::string list_iso = "GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=TRUE";
  auto single = [](const std::string& id, const char* iso = "TRUE") {
    return "DELETE /sapi/v1/margin/order symbol=BTCUSDC&orderId=" + id + "&isIsolated=" + iso;
  };
  struct Case {
    const char* name;
    bool isolated;
    CannedReply bulk;
    CannedReply list;
    std::vector<std::string> expected;
  };
  // A failing single cancel does not stop the rest; ids absent, 0, null or empty are skipped; a
  // failed or non-array listing ends the attempt; a non-object element stops the rest.
  const std::vector<Case> cases = {
      {"bulk succeeds", true, {200, "{}"}, {200, "[]"}, {bulk_iso}},
      {"bulk fails, empty list", true, {400, "{}"}, {200, "[]"}, {bulk_iso, list_iso}},
      {"three orders, second fails",
       true,
       {400, "{}"},
       {200, R"([{"orderId":11},{"orderId":22},{"orderId":33}])"},
       {bulk_iso, list_iso, single("11"), single("22"), single("33")}},
      {"skips absent, zero, null and empty ids",
       true,
       {500, "{}"},
       {200, R"([{"x":1},{"orderId":0},{"orderId":null},{"orderId":""},{"orderId":9007199254740993}])"},
       {bulk_iso, list_iso, single("9007199254740993")}},
      {"listing fails", true, {400, "{}"}, {500, "{}"}, {bulk_iso, list_iso}},
      {"listing is a map", true, {400, "{}"}, {200, R"({"orderId":5})"}, {bulk_iso, list_iso}},
      {"element not a map stops", true, {400, "{}"}, {200, R"([{"orderId":1},7,{"orderId":2}])"},
       {bulk_iso, list_iso, single("1")}},
      {"cross mode",
       false,
       {400, "{}"},
       {200, R"([{"orderId":4}])"},
       {"DELETE /sapi/v1/margin/openOrders symbol=BTCUSDC", "GET /sapi/v1/margin/openOrders symbol=BTCUSDC&isIsolated=FALSE",
        single("4", "FALSE")}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    fake.clear();
    fake.on("DELETE", "/sapi/v1/margin/openOrders", cs.bulk);
    fake.on("GET", "/sapi/v1/margin/openOrders", cs.list);
    // Only order 22 is refused, so the test shows later orders are still cancelled.
    fake.on("DELETE", "/sapi/v1/margin/order", [](const SeenRequest& r) {
      return r.param("orderId") == "22" ? CannedReply{400, R"({"code":-2011})"} : CannedReply{200, "{}"};
    });
    auto c = client();
    EXPECT_NO_THROW(c.cancel_open_orders("BTCUSDC", cs.isolated));
    // The exact request list; in cross mode the bulk DELETE has no isIsolated, while the listing
    // and single cancels send FALSE.
    EXPECT_EQ(fake.calls_without_time(), cs.expected);
  }
}

}  // namespace
}  // namespace korvex
