/*
 * Tests the HTTP client in http.hpp against two kinds of local server: a fake server that records
 * every request it sees and answers with a canned reply, and a raw TLS server that sends a fixed
 * byte stream. The tests check what perform sends and returns, and how raise_unless_ok words
 * status errors. They also check which date texts http_date_seconds accepts, and which URLs and
 * headers are refused before anything is sent. On connections, GETs reuse one kept connection even
 * across threads, while each POST and DELETE opens its own connection that still resumes the TLS
 * session. HTTPS tests take their certificates from test CAs held by a fixture.
 */
#include "platform/http.hpp"

#include "platform/error.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_https_server.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace korvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::CannedReply;
using testing::FakeHttpServer;
using testing::SeenRequest;
using testing::TestCa;

// Builds a request for url with the default method, which the first test shows reaches the server
// as GET. The five-second timeout makes a stuck server fail the test instead of hanging it.
http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(5);
  return r;
}

// The fake server echoes the method in its body and answers 201 only to POST, so reason phrases
// are checked for two different statuses.
TEST(Http, SendsMethodHeadersAndReturnsStatusReasonBody) {
  FakeHttpServer server([](const SeenRequest& r) {
    return CannedReply{r.method == "POST" ? 201 : 200, "{\"m\":\"" + r.method + "\"}"};
  });
  http::Request req = get(server.base_url() + "/api/v3/time?a=1&b=2");
  req.headers = {{"X-MBX-APIKEY", "key123"}};
  const http::Response res = http::perform(req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.body, "{\"m\":\"GET\"}");

  req.method = "POST";
  const http::Response posted = http::perform(req);
  EXPECT_EQ(posted.status, 201);
  EXPECT_EQ(posted.reason, "Created");
  req.method = "DELETE";
  EXPECT_EQ(http::perform(req).body, "{\"m\":\"DELETE\"}");

  // All three requests reach the same path and query, carry the header and have empty bodies,
  // whatever the method.
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3U);
  for (const auto& r : seen) {
    EXPECT_EQ(r.path, "/api/v3/time");
    EXPECT_EQ(r.query, "a=1&b=2");
    // The fake server's record keys headers in lower case, so the lookup uses the folded name
    // while the value must arrive unchanged.
    EXPECT_EQ(r.headers.at("x-mbx-apikey"), "key123");
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(seen[1].method, "POST");
  // A POST with an empty body is expected to carry no Content-Type header at all.
  EXPECT_FALSE(seen[1].has_header("content-type"));
}

// The label depends only on the range. 400 to 499 is a client error and 500 to 599 a server error.
// Anything else but 200 is unexpected, including other 2xx codes, 3xx codes and 600. An empty
// reason leaves two blanks between the colon and "for".
TEST(Http, StatusErrorTexts) {
  struct Case {
    long status;
    const char* reason;
    const char* expected;  // empty: no error
  };
  const Case cases[] = {
      {200, "OK", ""},
      {201, "Created", "201 Unexpected Status: Created for url: https://h/p?x=1"},
      {204, "No Content", "204 Unexpected Status: No Content for url: https://h/p?x=1"},
      {302, "Found", "302 Unexpected Status: Found for url: https://h/p?x=1"},
      {399, "", "399 Unexpected Status:  for url: https://h/p?x=1"},
      {400, "Bad Request", "400 Client Error: Bad Request for url: https://h/p?x=1"},
      {404, "Not Found", "404 Client Error: Not Found for url: https://h/p?x=1"},
      {499, "", "499 Client Error:  for url: https://h/p?x=1"},
      {500, "Internal Server Error", "500 Server Error: Internal Server Error for url: https://h/p?x=1"},
      {599, "", "599 Server Error:  for url: https://h/p?x=1"},
      {600, "", "600 Unexpected Status:  for url: https://h/p?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    http::Response res{c.status, c.reason, ""};
    // An empty expected text marks the one status that must not throw.
    if (*c.expected == '\0') {
      EXPECT_NO_THROW(http::raise_unless_ok(res, "https://h/p?x=1"));
      continue;
    }
    try {
      http::raise_unless_ok(res, "https://h/p?x=1");
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The whole message is compared, so status, label, reason and url must appear in exactly
      // this order.
      EXPECT_STREQ(e.what(), c.expected);
    }
  }
}

// The canned reply names only the status 503, yet the response carries the standard phrase for it,
// so reason is taken from the status line the server wrote.
TEST(Http, ReasonPhraseComesFromTheStatusLine) {
  FakeHttpServer server([](const SeenRequest&) { return CannedReply{503, "down"}; });
  const auto res = http::perform(get(server.base_url() + "/x"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.reason, "Service Unavailable");
  EXPECT_EQ(res.body, "down");
}

// The three accepted forms name the same instant, 784111777 seconds after the epoch. Only instants
// from the epoch up to the end of year 9999 are read. An earlier instant gives no value, as do a
// date with trailing blanks or a trailing NUL, an empty text, a word and a bare number.
TEST(Http, HttpDateReadsTheThreeFormsOnly) {
  const struct {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Wed, 31 Dec 1969 23:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT" + std::string(40, ' '), std::nullopt},  // longer than any date
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"30", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::http_date_seconds(c.text), c.seconds);
  }
}

// Only the first path gets a Location header. The client must hand the 302 back, and the server
// must see exactly one request.
TEST(Http, RedirectsAreNotFollowed) {
  FakeHttpServer server([](const SeenRequest& r) {
    CannedReply reply{302, ""};
    if (r.path == "/start") reply.headers = {{"Location", "/elsewhere"}};
    return reply;
  });
  const auto res = http::perform(get(server.base_url() + "/start"));
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(server.seen().size(), 1U);
}

TEST(Http, RefusesPlainHttpBeyondLoopbackAndOtherSchemes) {
  for (const char* url : {"http://example.com/x", "http://10.0.0.1/x", "ftp://127.0.0.1/x", "file:///etc/passwd",
                          "http://127.0.0.1.example.com/x", "not a url"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW((void)http::perform(get(url)), Error);
  }
}

// A CR LF inside a value, or a colon inside a name, would turn one header into two. Both must be
// refused before any byte goes out, which the server's empty record confirms.
TEST(Http, RefusesHeadersThatWouldSplitTheRequest) {
  FakeHttpServer server;
  http::Request req = get(server.base_url() + "/x");
  req.headers = {{"X-MBX-APIKEY", "abc\r\nX-Evil: 1"}};
  EXPECT_THROW((void)http::perform(req), Error);
  req.headers = {{"Bad:Name", "v"}};
  EXPECT_THROW((void)http::perform(req), Error);
  EXPECT_TRUE(server.seen().empty());
}

// The slow path answers after 1.5 s against a 200 ms timeout, and the other path closes the
// connection without a reply. Both must raise an Error.
TEST(Http, TimeOutAndHangUpAreErrorsWithoutTheQuery) {
  FakeHttpServer server([](const SeenRequest& r) {
    CannedReply reply;
    if (r.path == "/slow") reply.delay = std::chrono::milliseconds(1500);
    if (r.path == "/drop") reply.hang_up = true;
    return reply;
  });
  http::Request slow = get(server.base_url() + "/slow?signature=deadbeef");
  slow.timeout = std::chrono::milliseconds(200);
  try {
    (void)http::perform(slow);
    ADD_FAILURE() << "no time-out";
  } catch (const Error& e) {
    // The query carries the signature, so the timeout text must not echo it.
    EXPECT_THAT(e.what(), Not(HasSubstr("deadbeef")));
  }
  EXPECT_THROW((void)http::perform(get(server.base_url() + "/drop?signature=deadbeef")), Error);
}

// The server is destroyed when its block ends, so its port no longer listens and the connect is
// refused.
TEST(Http, ConnectionRefusedIsAnError) {
  int port = 0;
  {
    FakeHttpServer server;
    port = server.port();
  }
  EXPECT_THROW((void)http::perform(get("http://127.0.0.1:" + std::to_string(port) + "/x")), Error);
}

// Five GETs in a row on one thread must arrive over a single connection, so the set of connection
// ids has exactly one element.
TEST(Http, KeepsOneConnectionForManyRequestsOnAThread) {
  FakeHttpServer server;
  for (int i = 0; i < 5; ++i) (void)http::perform(get(server.base_url() + "/r" + std::to_string(i)));
  std::set<std::string> connections;
  for (const auto& r : server.seen()) connections.insert(r.connection);
  EXPECT_EQ(server.seen().size(), 5U);
  EXPECT_EQ(connections.size(), 1U);
}

// Collects the distinct connection ids the server recorded; the set's size is the number of
// connections used.
std::set<std::string> connections_of(const std::vector<SeenRequest>& seen) {
  std::set<std::string> out;
  for (const auto& r : seen) out.insert(r.connection);
  return out;
}

// Hosts under the reserved name invalid, in any case and with or without a trailing dot, must fail
// with the resolver's "Could not resolve host: " text.
TEST(Http, NamesUnderInvalidFailWithoutALookUp) {
  // The host is case-folded by the URL parser; a trailing dot is the same name.
  for (const char* url : {"https://signals.invalid/api/latest", "https://SIGNALS.Invalid./x", "https://invalid/"}) {
    SCOPED_TRACE(url);
    EXPECT_THAT([&] { (void)http::perform(get(url)); },
                ::testing::ThrowsMessage<Error>(HasSubstr("Could not resolve host: ")));
  }
}

// A first GET opens the connection. Three later GETs, each on a new thread joined before the next
// starts, must all reuse it, so four requests share one connection.
TEST(Http, RequestsFromOtherThreadsReuseTheKeptConnection) {
  FakeHttpServer server;
  (void)http::perform(get(server.base_url() + "/first"));
  for (int i = 0; i < 3; ++i) {
    std::thread([&] { (void)http::perform(get(server.base_url() + "/later")); }).join();
  }
  EXPECT_EQ(server.seen().size(), 4U);
  EXPECT_EQ(connections_of(server.seen()).size(), 1U);
}

// The order is GET, POST, DELETE, POST, GET. Five requests over four connections means both GETs
// share one, and each changing request used a connection of its own.
TEST(Http, EveryPostAndDeleteGoesOnAConnectionOfItsOwn) {
  FakeHttpServer server;
  http::Request req = get(server.base_url() + "/x");
  (void)http::perform(req);
  for (const char* method : {"POST", "DELETE", "POST"}) {
    req.method = method;
    (void)http::perform(req);
  }
  req.method = "GET";
  (void)http::perform(req);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5U);
  // The GETs share one kept connection; each changing request had a new one, used once.
  EXPECT_EQ(seen[0].connection, seen[4].connection);
  EXPECT_EQ(connections_of(seen).size(), 4U);
}

// max_body caps the answer. A body of exactly the limit is read in full, and one byte more fails
// with "answer too large". This holds for both a Content-Length body and a chunked one, and a
// chunked body 20 times the limit must be stopped too.
TEST(Http, AnswerLongerThanTheLimitIsStoppedAndFails) {
  struct Case {
    const char* name;
    std::size_t body_size;
    bool chunked;
    bool fits;
  };
  constexpr std::size_t kLimit = 100'000;
  constexpr Case kCases[] = {
      {"at the limit", kLimit, false, true},
      {"at the limit, chunked", kLimit, true, true},
      {"one byte over", kLimit + 1, false, false},
      {"one byte over, chunked", kLimit + 1, true, false},
      {"far over, chunked", 20 * kLimit, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const SeenRequest&) {
      return CannedReply{.status = 200, .body = std::string(c.body_size, 'a'), .chunked = c.chunked};
    });
    http::Request req = get(server.base_url() + "/big");
    req.max_body = kLimit;
    if (c.fits) {
      EXPECT_EQ(http::perform(req).body.size(), c.body_size);
    } else {
      EXPECT_THAT([&] { (void)http::perform(req); }, ::testing::ThrowsMessage<Error>("answer too large"));
    }
    // A stopped answer leaves nothing behind: the next request gets its whole answer.
    req.max_body = http::MAX_ANSWER_BYTES;
    EXPECT_EQ(http::perform(req).body.size(), c.body_size);
  }
}

// Two independent test CAs: ca signs the server certificates, and stranger is never used by any
// server, so trusting it alone must fail.
class HttpsTest : public ::testing::Test {
 protected:
  TestCa ca;
  TestCa stranger{"Untrusted CA"};
};

// Only the first request reaches the server. With the stranger's CA file or with none,
// verification fails during the handshake, before any request is sent.
TEST_F(HttpsTest, VerifiesTheCertificateChainAndName) {
  const auto good = ca.issue("127.0.0.1");
  FakeHttpServer server({}, testing::TlsFiles{good.cert_path, good.key_path});
  http::Request req = get(server.base_url() + "/ok");
  req.ca_file = ca.ca_file();
  EXPECT_EQ(http::perform(req).status, 200);

  // Same server, but the client does not trust its CA.
  req.ca_file = stranger.ca_file();
  EXPECT_THROW((void)http::perform(req), Error);
  // Nor the system's trust store.
  req.ca_file.clear();
  EXPECT_THROW((void)http::perform(req), Error);
  EXPECT_EQ(server.seen().size(), 1U);
}

// The certificate is signed by the trusted CA but issued for a name other than 127.0.0.1.
// Verification must fail on the name, so no request is seen.
TEST_F(HttpsTest, RefusesACertificateForAnotherName) {
  const auto wrong = ca.issue("wrong.example");
  FakeHttpServer server({}, testing::TlsFiles{wrong.cert_path, wrong.key_path});
  http::Request req = get(server.base_url() + "/ok");
  req.ca_file = ca.ca_file();
  EXPECT_THROW((void)http::perform(req), Error);
  EXPECT_TRUE(server.seen().empty());
}

// Four GETs over TLS must share one connection, so the TLS connection opened for the first is
// kept.
TEST_F(HttpsTest, ReusesTheTlsConnection) {
  const auto good = ca.issue("127.0.0.1");
  FakeHttpServer server({}, testing::TlsFiles{good.cert_path, good.key_path});
  for (int i = 0; i < 4; ++i) {
    http::Request req = get(server.base_url() + "/r");
    req.ca_file = ca.ca_file();
    EXPECT_EQ(http::perform(req).status, 200);
  }
  std::set<std::string> connections;
  for (const auto& r : server.seen()) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1U);
}

// Three POSTs use three connections, yet the second and third must report a resumed TLS session.
// The session from the first handshake is therefore kept even though its connection is not.
TEST_F(HttpsTest, AConnectionOfItsOwnResumesTheTlsSession) {
  const auto good = ca.issue("127.0.0.1");
  FakeHttpServer server({}, testing::TlsFiles{good.cert_path, good.key_path});
  http::Request req = get(server.base_url() + "/order");
  req.ca_file = ca.ca_file();
  req.method = "POST";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http::perform(req).status, 200);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(connections_of(seen).size(), 3U);
  EXPECT_TRUE(seen[1].tls_resumed);
  EXPECT_TRUE(seen[2].tls_resumed);
}

// The raw server sends each answer exactly as written. Retry-After is matched in any case and
// trimmed of blanks, and it is kept as text whether it holds a number or a date. When it appears
// twice the last one wins. Only headers after the final status line count, so an interim 100
// answer's header is dropped and that status is never returned.
TEST_F(HttpsTest, RetryAfterComesFromTheHeadersOfTheLastStatusLine) {
  const auto cert = ca.issue("127.0.0.1");
  // The shared ending gives a two-byte body and closes the connection, so each case stands alone.
  const std::string tail = "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  const struct {
    const char* name;
    std::string answer;
    const char* retry_after;
  } cases[] = {
      {"any spelling of the name, blanks taken off",
       "HTTP/1.1 429 Too Many Requests\r\nretry-AFTER:  30 \r\n" + tail, "30"},
      {"an HTTP-date", "HTTP/1.1 418 I'm a teapot\r\nRetry-After: Mon, 02 Mar 2026 12:05:30 GMT\r\n" + tail,
       "Mon, 02 Mar 2026 12:05:30 GMT"},
      {"of two, the last", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 5\r\nRetry-After: 7\r\n" + tail, "7"},
      {"an interim answer's does not count",
       "HTTP/1.1 100 Continue\r\nRetry-After: 5\r\n\r\nHTTP/1.1 429 Too Many Requests\r\n" + tail, ""},
      {"the final answer's after an interim one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 429 Too Many Requests\r\nRetry-After: 9\r\n" + tail, "9"},
      {"headers of other names", "HTTP/1.1 429 Too Many Requests\r\nRetry-After-Ms: 5\r\nX-Retry-After: 6\r\n" + tail,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawHttpsServer server(cert, c.answer);
    http::Request req = get(server.base_url() + "/x");
    req.ca_file = ca.ca_file();
    const http::Response res = http::perform(req);
    EXPECT_NE(res.status, 100);
    EXPECT_EQ(res.retry_after, c.retry_after);
    EXPECT_EQ(res.body, "{}");
  }
}

}  // namespace
}  // namespace korvex
