#include "support/fake_http_server.hpp"

#include "platform/http.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace korvex::testing {

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' as a space and %XY as one byte. A '%' without two hex digits after it is kept as it
// is, so "a%2Bb+c" becomes "a+b c" and "5%" stays "5%".
std::string form_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

/// Shuts down, without closing it, this process's socket that serves a connection
/// from `peer_port` on the local `port`.
void shutdown_server_side(int port, int peer_port) {
  std::error_code ec;
  // Every open descriptor is tried. Names that are not numbers are skipped, and descriptors that
  // are not IPv4 sockets with a peer fail the checks below.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(local.sin_port) == port && ntohs(peer.sin_port) == peer_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  // Reaching here means no socket matched, so the test is stopped with an error rather than left
  // hanging.
  throw std::runtime_error("fake server could not find the connection to hang up");
}

}  // namespace

QueryParams parse_form_query(const std::string& query) {
  QueryParams out;
  size_t start = 0;
  // An empty query gives no pairs. Otherwise each '&' ends a pair, so "a=1&" gives ("a","1") and
  // ("",""), and a name without '=' gets an empty value.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(form_decode(pair), "");
    } else {
      // Each side is decoded after splitting, so an encoded '&' or '=' stays inside its value;
      // order and duplicate keys are kept.
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

bool SeenRequest::has_param(const std::string& key) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == key; });
}

std::string SeenRequest::param(const std::string& key) const {
  for (const auto& [k, v] : params) {
    // The first value for a repeated key wins. A missing key gives the same empty text as an empty
    // value; has_param tells the two apart.
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> SeenRequest::keys() const {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p.first);
  return out;
}

struct FakeHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  Handler handler;
  std::vector<SeenRequest> seen;
  int port = 0;
};

FakeHttpServer::FakeHttpServer(Handler handler, std::optional<TlsFiles> tls) : _impl(std::make_unique<Impl>()) {
  _impl->handler = std::move(handler);
  _tls = tls.has_value();
  if (tls) {
    _impl->server = std::make_unique<httplib::SSLServer>(tls->cert_path.c_str(), tls->key_path.c_str());
  } else {
    _impl->server = std::make_unique<httplib::Server>();
  }
  if (!_impl->server->is_valid()) throw std::runtime_error("fake server could not be set up");
  _impl->server->set_tcp_nodelay(true);
  _impl->server->set_keep_alive_max_count(1000);
  _impl->server->set_keep_alive_timeout(5);
  // The lambda keeps the raw Impl pointer, which does not move while the object lives, and runs on
  // the server's worker threads.
  Impl* impl = _impl.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen;
    seen.method = req.method;
    const size_t q = req.target.find('?');
    seen.path = q == std::string::npos ? req.target : req.target.substr(0, q);
    seen.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    seen.params = parse_form_query(seen.query);
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // Names are stored lowercased, so a later header with the same name replaces an earlier one.
      seen.headers[lower] = value;
    }
    seen.body = req.body;
    // The client socket's address and port let a test see whether requests shared a connection.
    seen.connection = req.remote_addr + ":" + std::to_string(req.remote_port);
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    seen.tls_resumed = req.ssl != nullptr && SSL_session_reused(req.ssl) == 1;
#endif
    Handler handler;
    {
      std::lock_guard lock(impl->mutex);
      // The request is recorded before the handler runs, so it is seen even when its reply delays
      // or breaks the connection. The handler is copied so that set_handler can change it
      // meanwhile.
      impl->seen.push_back(seen);
      handler = impl->handler;
    }
    // With no handler, the default CannedReply is sent.
    CannedReply reply = handler ? handler(seen) : CannedReply{};
    // The delay comes before any answer, hang-ups included.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.hang_up_silently) {
      // Closed for both directions: the client reads the end of the stream before
      // any byte, and the answer the server writes next goes nowhere.
      shutdown_server_side(impl->port, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.hang_up) {
      // Promise a body, then fail to write it: the connection is closed mid-answer.
      res.set_content_provider(
          1000, reply.content_type,
          [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (reply.chunked) {
      auto body = std::make_shared<std::string>(reply.body);
      res.set_chunked_content_provider(reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        // The body goes out in pieces of at most 64 KiB, with each call given the offset reached
        // so far.
        const size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
        return sink.write(body->data() + offset, n);
      });
      return;
    }
    res.set_content(reply.body, reply.content_type);
  };
  // The pattern matches any path, so the handler sees every path under these four methods.
  _impl->server->Get(".*", serve);
  _impl->server->Post(".*", serve);
  _impl->server->Delete(".*", serve);
  _impl->server->Put(".*", serve);
  _port = _impl->server->bind_to_any_port("127.0.0.1");
  if (_port <= 0) throw std::runtime_error("fake server could not bind");
  // Set before the listening thread starts, so shutdown_server_side has the port from the first
  // request.
  impl->port = _port;
  _impl->thread = std::thread([impl] {
    // A client that has gone makes the server's next write fail with EPIPE instead
    // of a SIGPIPE that would end the test; the worker threads inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    impl->server->listen_after_bind();
  });
  // Waits up to about a second for the server to run, then goes on even if it has not started.
  for (int i = 0; i < 500 && !_impl->server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FakeHttpServer::~FakeHttpServer() {
  // The test thread keeps its connection for reuse; close it so that the server's
  // keep-alive wait ends at once.
  http::close_idle_connections();
  // stop makes listen_after_bind return, so the join that follows can end.
  _impl->server->stop();
  if (_impl->thread.joinable()) _impl->thread.join();
}

std::string FakeHttpServer::base_url() const { return base_url_for("127.0.0.1"); }

std::string FakeHttpServer::base_url_for(const std::string& host) const {
  // The scheme follows whether TLS files were given.
  return std::string(_tls ? "https://" : "http://") + host + ":" + std::to_string(_port);
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(_impl->mutex);
  _impl->handler = std::move(handler);
}

std::vector<SeenRequest> FakeHttpServer::seen() const {
  std::lock_guard lock(_impl->mutex);
  // Returns a copy, so the caller can read it while new requests are recorded.
  return _impl->seen;
}

std::vector<SeenRequest> FakeHttpServer::seen(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (auto& r : seen()) {
    // The path is compared exactly, without the query.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeHttpServer::clear() {
  std::lock_guard lock(_impl->mutex);
  // Only the records go; the handler and the server stay.
  _impl->seen.clear();
}

}  // namespace korvex::testing
