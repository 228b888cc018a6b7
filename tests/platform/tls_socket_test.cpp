/*
 * Checks TlsSocket against local servers on 127.0.0.1. One is a FakeHttpServer that can answer
 * over TLS with a certificate issued by a TestCa. The other is OneShotServer, a thread that sends
 * fixed bytes and then drains the connection. Each socket starts in plain text and upgrades only
 * through start_tls, which is verified against the CA's file. Failures surface as an Error whose
 * message each test matches by substring.
 */
#include "platform/tls_socket.hpp"

#include "platform/error.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace korvex {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using testing::CannedReply;
using testing::FakeHttpServer;
using testing::SeenRequest;
using testing::TestCa;

constexpr std::chrono::seconds TIMEOUT{5};

// Accepts one connection on 127.0.0.1, sends `said` at once and then waits until
// the client goes away.
class OneShotServer {
 public:
  // Members are built before this body runs, so _listener already accepts when the thread starts.
  // said is moved into the lambda, so the thread owns its copy.
  explicit OneShotServer(std::string said) {
    _thread = std::thread([this, said = std::move(said)] {
      const int client = ::accept(_listener.fd(), nullptr, nullptr);
      // A failed accept just ends the thread, so the destructor's join still returns. The send
      // uses MSG_NOSIGNAL, so a client that has already gone yields an error return, ignored here,
      // instead of SIGPIPE.
      if (client < 0) return;
      (void)::send(client, said.data(), said.size(), MSG_NOSIGNAL);
      char buffer[256];
      // Keeps the connection open until the client closes it (recv returns 0) or recv fails; the
      // buffer only sinks whatever the client sends.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    });
  }
  // Returns only once the thread has ended, that is after accept failed or the client closed its
  // side.
  ~OneShotServer() { _thread.join(); }
  [[nodiscard]] int port() const { return _listener.port(); }

 private:
  testing::LoopbackListener _listener{1};
  std::thread _thread;
};

TEST(TlsSocket, ReadsLinesAndStartsVerifiedTls) {
  TestCa ca;
  const auto cert = ca.issue("127.0.0.1");
  FakeHttpServer server([](const SeenRequest&) { return CannedReply{200, "one\r\ntwo\nthree"}; },
                        testing::TlsFiles{cert.cert_path, cert.key_path});
  TlsSocket socket("127.0.0.1", server.port(), TIMEOUT);
  EXPECT_FALSE(socket.tls());
  socket.start_tls(ca.ca_file());
  EXPECT_TRUE(socket.tls());
  EXPECT_EQ(socket.local_address(), "127.0.0.1");
  ASSERT_TRUE(socket.write("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(socket.read_line(100), "HTTP/1.1 200 OK");
  // Skips the header lines up to the body's first line; a falsy read also ends the loop, and then
  // the next check fails.
  for (auto line = socket.read_line(100); line && *line != "one"; line = socket.read_line(100)) {
  }
  EXPECT_EQ(socket.read_line(100), "two");
  // "three" has no line end: the server closed the connection inside the line.
  EXPECT_THAT([&] { (void)socket.read_line(100); }, ThrowsMessage<Error>(HasSubstr("inside a line")));
}

TEST(TlsSocket, WritingToAPeerThatHasGoneReturnsFalseWithoutSigpipe) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TestCa ca;
    const auto cert = ca.issue("127.0.0.1");
    FakeHttpServer server([](const SeenRequest&) { return CannedReply{200, "bye\n"}; },
                          tls ? std::optional<testing::TlsFiles>(testing::TlsFiles{cert.cert_path, cert.key_path})
                              : std::nullopt);
    TlsSocket socket("127.0.0.1", server.port(), TIMEOUT);
    if (tls) socket.start_tls(ca.ca_file());
    ASSERT_TRUE(socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    while (socket.read_line(1000)) {
    }
    bool written = true;
    // The first writes after the close can still succeed. Up to 100 writes of 4096 bytes, 2 ms
    // apart, give the peer's refusal time to come back, and the loop stops at the first false.
    for (int i = 0; i < 100 && written; ++i) {
      written = socket.write(std::string(4096, 'x'));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_FALSE(written);  // and the process is still alive
  }
}

TEST(TlsSocket, StartTlsRefusesBytesThatArrivedBeforeIt) {
  TestCa ca;
  // Both lines leave in one send; the second, received along with the first, is what start_tls
  // must refuse.
  OneShotServer server("220 go ahead\r\n250 injected before the handshake\r\n");
  TlsSocket socket("127.0.0.1", server.port(), TIMEOUT);
  EXPECT_EQ(socket.read_line(100), "220 go ahead");
  EXPECT_THAT([&] { socket.start_tls(ca.ca_file()); }, ThrowsMessage<Error>(HasSubstr("before TLS started")));
  socket.close();
}

TEST(TlsSocket, RefusesOverlongLinesAndReportsRefusedConnections) {
  {
    OneShotServer server(std::string(300, 'a') + "\r\n");
    TlsSocket socket("127.0.0.1", server.port(), TIMEOUT);
    EXPECT_THAT([&] { (void)socket.read_line(100); }, ThrowsMessage<Error>(HasSubstr("longer than 100 bytes")));
    socket.close();
  }
  // A port bound but not listening refuses, and stays ours while the test runs.
  const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the address lets bind pick a free port, which getsockname then reads back into
  // address.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_THAT([&] { TlsSocket("127.0.0.1", ntohs(address.sin_port), TIMEOUT); },
              ThrowsMessage<Error>(HasSubstr("cannot connect to 127.0.0.1:")));
  ::close(bound);
  // Port 0 gets its own message rather than a failed connect.
  EXPECT_THAT([&] { TlsSocket("127.0.0.1", 0, TIMEOUT); }, ThrowsMessage<Error>(HasSubstr("invalid port")));
}

}  // namespace
}  // namespace korvex
