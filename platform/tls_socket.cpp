/*
 * Opens a TCP connection to a host and port, can upgrade it to TLS with certificate and host-name
 * checks, then writes bytes and reads newline-terminated lines. The socket is non-blocking. Each
 * operation takes a deadline from the per-wait time-out, capped by an overall end time fixed at
 * construction, and waits with poll until the socket is ready. Name lookup runs on a detached
 * thread so a caller can give up on it at the deadline. OpenSSL reaches the same descriptor
 * through a custom BIO, and bytes read but not yet returned wait in one buffer used by both the
 * plain and the TLS path. The constructor connects; start_tls is optional and comes before write
 * and read_line; close or the destructor frees everything.
 */
#include "platform/tls_socket.hpp"

#include "platform/error.hpp"
#include "platform/host_name.hpp"
#include "platform/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace korvex {

namespace {

using Clock = std::chrono::steady_clock;

// What the socket BIO below works on: the descriptor and whether the peer has
// closed its side.
struct BioState {
  int fd = -1;
  bool eof = false;
};

BioState* state_of(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

// EINTR counts as would-block, so an interrupted call is simply retried after a wait.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the
// peer has gone; this one sends with MSG_NOSIGNAL instead.
int bio_write(BIO* bio, const char* data, int length) {
  // Flags are cleared on each call so a stale retry request never survives a completed write.
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(state_of(bio)->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (would_block(errno)) BIO_set_retry_write(bio);
  return -1;
}

// A return of 0 marks eof, so later code can tell a peer's close from a socket error.
int bio_read(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  BioState* state = state_of(bio);
  const ssize_t n = ::recv(state->fd, data, static_cast<size_t>(length), 0);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    state->eof = true;
    return 0;
  }
  if (would_block(errno)) BIO_set_retry_read(bio);
  return -1;
}

// Writes go straight to the socket, so flush succeeds with nothing to do. The EOF query answers
// from state, and every other control reports 0.
long bio_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return state_of(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

// The data pointer is attached later with BIO_set_data. No destroy hook is set, so OpenSSL neither
// frees the BioState, which Impl owns, nor closes the descriptor.
int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built once per process; if creation fails, method stays null and every call throws.
BIO_METHOD* socket_bio_method() {
  static std::once_flag once;
  static BIO_METHOD* method = nullptr;
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvex socket");
    if (m == nullptr) return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    method = m;  // kept for the life of the process
  });
  if (method == nullptr) throw Error("TLS: cannot create the socket layer");
  return method;
}

// The first error on this thread's OpenSSL error queue, as text.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The buffer is sized for IPv6, so it fits either family; bracketed forms such as "[::1]" are not
// literals here.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in the buffer.
  return strerror_r(err, buffer, sizeof buffer);
}

// One name lookup, shared with the thread that runs it. getaddrinfo cannot be
// bounded in time, so it runs on a thread of its own: a caller that stops waiting
// leaves it behind, and it finishes on its own and frees what it found.
struct NameLookup {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  int rc = 0;
  addrinfo* found = nullptr;

  ~NameLookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

std::shared_ptr<NameLookup> start_lookup(const std::string& host, int port) {
  auto lookup = std::make_shared<NameLookup>();
  // The thread copies host and keeps a share of lookup, so it needs nothing from the caller once
  // started. AI_NUMERICSERV passes the port as a number with no service lookup.
  std::thread([lookup, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // Results are published under the lock and waiters woken, which resolve's predicate wait
    // relies on.
    std::lock_guard lock(lookup->mutex);
    lookup->rc = rc;
    lookup->found = found;
    lookup->done = true;
    lookup->finished.notify_all();
  }).detach();
  return lookup;
}

}  // namespace

struct TlsSocket::Impl {
  std::string host;
  int port = 0;
  std::chrono::milliseconds timeout{0};      // each wait
  std::chrono::milliseconds whole_limit{0};  // all waits together
  Clock::time_point ends = Clock::time_point::max();  // no wait reaches past this
  // The BIO points at this member, so ssl must be freed before Impl goes; close does that first.
  BioState io;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool tls_up = false;  // handshake finished
  bool broken = false;  // a fatal TLS or socket error: no close_notify
  std::string in;       // bytes read but not yet returned

  ~Impl() { close(); }

  // The host as an error text quotes it: it comes from the settings, so it is cut
  // like every other outside text.
  [[nodiscard]] std::string quoted_host() const { return clipped(host); }

  // An IPv6 literal is bracketed before the port: "::1" and 443 give "[::1]:443".
  [[nodiscard]] std::string where() const {
    const std::string name = quoted_host();
    return (host.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + std::to_string(port);
  }

  // The end of the next wait: its own time-out, or the end of the whole connection
  // when that comes first.
  [[nodiscard]] Clock::time_point deadline() const { return std::min(Clock::now() + timeout, ends); }

  // deadline returns ends exactly when the overall limit comes first, so equality picks the
  // whole-connection message.
  [[noreturn]] void out_of_time(const std::string& what, Clock::time_point until) const {
    if (until == ends) {
      throw Error(what + " ran past the " + std::to_string(whole_limit.count()) +
                  " ms allowed for the whole connection");
    }
    throw Error(what + " timed out after " + std::to_string(timeout.count()) + " ms");
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  void wait(short events, Clock::time_point until, const char* doing) const {
    // EINTR and a poll that returns 0 loop back and recompute the time left against the same
    // deadline.
    for (;;) {
      const auto now = Clock::now();
      if (now >= until) out_of_time(std::string(doing) + " " + where(), until);
      // Rounded up, so that poll never wakes just before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{io.fd, events, 0};
      // Clamped to INT_MAX because poll takes an int; a far deadline would overflow otherwise.
      const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
      if (n > 0) return;  // readable, writable, or an error the next call will report
      if (n < 0 && errno != EINTR) throw Error(std::string(doing) + " " + where() + ": " + errno_text(errno));
    }
  }

  // The addresses of `host`, looked up within `until`.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> resolve(Clock::time_point until) const {
    // std::thread throws system_error when no thread can start, which becomes a resolve error.
    std::shared_ptr<NameLookup> lookup;
    try {
      lookup = start_lookup(host, port);
    } catch (const std::system_error& e) {
      throw Error("cannot resolve " + quoted_host() + ": " + e.what());
    }
    std::unique_lock lock(lookup->mutex);
    // On a time-out the lookup is abandoned to its thread, which later frees its own result.
    if (!lookup->finished.wait_until(lock, until, [&] { return lookup->done; })) {
      out_of_time("resolving " + quoted_host(), until);
    }
    if (lookup->rc != 0) throw Error("cannot resolve " + quoted_host() + ": " + gai_strerror(lookup->rc));
    // exchange takes the list out of the lookup, so the NameLookup destructor does not free it a
    // second time.
    return {std::exchange(lookup->found, nullptr), &freeaddrinfo};
  }

  void connect() {
    // Input is checked before any network use: spaces, control characters, DEL and ports outside
    // 1..65535 are refused.
    if (host.empty()) throw Error("no host to connect to");
    for (unsigned char c : host) {
      if (c <= 0x20 || c == 0x7F) throw Error("invalid host name");
    }
    if (port < 1 || port > 65535) throw Error("invalid port " + std::to_string(port));
    // Names under "invalid" never resolve: answer so at once, without asking a name server.
    if (is_reserved_invalid_name(ascii_lower(host))) {
      throw Error("cannot resolve " + quoted_host() + ": " + gai_strerror(EAI_NONAME));
    }
    // One deadline covers the lookup and every address tried.
    const auto until = deadline();
    const auto list = resolve(until);
    std::string last_error = "no address";
    // Addresses are tried in the order returned. The first that connects returns with io.fd set.
    // Each failure closes its descriptor and resets io.fd, and last_error keeps the latest reason,
    // "no address" when the list is empty.
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        last_error = errno_text(errno);
        continue;
      }
      io.fd = fd;
      int err = 0;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
          wait(POLLOUT, until, "connection to");  // throws on time-out; the destructor closes fd
          socklen_t len = sizeof err;
          // Once the socket is writable, SO_ERROR holds the outcome of the pending connect.
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
      if (err == 0) return;
      last_error = errno_text(err);
      ::close(fd);
      io.fd = -1;
    }
    throw Error("cannot connect to " + where() + ": " + last_error);
  }

  void handshake(const std::string& ca_file) {
    if (ssl != nullptr) throw Error("TLS is already on");
    // Plain bytes already buffered would otherwise be mixed with decrypted data in the same
    // buffer.
    if (!in.empty()) throw Error(where() + " sent data before TLS started");
    ERR_clear_error();
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw Error("TLS: " + openssl_error_text());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With this option, EOF without close_notify is reported as a clean close rather than an
    // error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // An empty ca_file falls back to the system's default trust store.
    const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                       : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    if (loaded != 1) throw Error("TLS: cannot load trusted certificates: " + openssl_error_text());
    // ctx and ssl are stored as they are made, so any later throw is cleaned up by close.
    ssl = SSL_new(ctx);
    if (ssl == nullptr) throw Error("TLS: " + openssl_error_text());
    BIO* bio = BIO_new(socket_bio_method());
    if (bio == nullptr) throw Error("TLS: " + openssl_error_text());
    BIO_set_data(bio, &io);
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns the BIO now
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An IP literal is matched against the certificate's IP entries, and SNI is sent only for
    // names.
    if (is_ip_literal(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) throw Error("TLS: bad address " + quoted_host());
    } else {
      // This flag refuses partial-label wildcards such as f*o in certificate names.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        throw Error("TLS: bad host name " + quoted_host());
      }
    }
    const auto until = deadline();
    for (;;) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl);
      // errno is saved at once because SSL_get_error and later calls may change it.
      const int saved_errno = errno;
      if (rc == 1) break;
      const int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_WANT_READ) {
        wait(POLLIN, until, "TLS handshake with");
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        wait(POLLOUT, until, "TLS handshake with");
        continue;
      }
      // Marked broken so close does not try to send close_notify on a failed session.
      broken = true;
      // The verify result is checked first so a certificate failure gets its specific reason.
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        throw Error("TLS handshake with " + where() + " failed: certificate verify failed: " +
                    X509_verify_cert_error_string(verify));
      }
      // A syscall error with an empty error queue is a socket-level failure: a close by the server
      // or an errno.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        throw Error("TLS handshake with " + where() + " failed: " +
                    (saved_errno == 0 || io.eof ? std::string("connection closed by the server")
                                                    : errno_text(saved_errno)));
      }
      throw Error("TLS handshake with " + where() + " failed: " + openssl_error_text());
    }
    tls_up = true;
  }

  // Returns false when the peer has gone (EPIPE, ECONNRESET or a TLS close) and throws on other
  // failures. The plain path serves before start_tls, and one deadline covers the whole buffer.
  bool send_all(std::string_view bytes) {
    const auto until = deadline();
    while (!bytes.empty()) {
      if (ssl == nullptr) {
        const ssize_t n = ::send(io.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          bytes.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (would_block(errno)) {
          wait(POLLOUT, until, "sending to");
          continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) return false;
        throw Error("sending to " + where() + ": " + errno_text(errno));
      }
      ERR_clear_error();
      // Chunks are capped at 16384 bytes, one TLS record's payload, which also fits in int. A
      // retry passes the same bytes, as SSL_write expects.
      const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 16384));
      const int n = SSL_write(ssl, bytes.data(), chunk);
      const int saved_errno = errno;
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      // A TLS write may need to read first, so the wait follows what OpenSSL asks for.
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        wait(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, until, "sending to");
        continue;
      }
      broken = true;
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      if (err == SSL_ERROR_SYSCALL && (saved_errno == EPIPE || saved_errno == ECONNRESET)) return false;
      throw Error("sending to " + where() + ": " + openssl_error_text());
    }
    return true;
  }

  // Appends what arrives to `in`; false when the peer has closed the connection.
  bool receive(Clock::time_point until) {
    // Each successful call appends at most one 4096-byte chunk.
    char buffer[4096];
    for (;;) {
      if (ssl == nullptr) {
        const ssize_t n = ::recv(io.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          in.append(buffer, static_cast<size_t>(n));
          return true;
        }
        if (n == 0) return false;
        if (would_block(errno)) {
          wait(POLLIN, until, "waiting for");
          continue;
        }
        if (errno == ECONNRESET) return false;
        throw Error("reading from " + where() + ": " + errno_text(errno));
      }
      ERR_clear_error();
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      const int saved_errno = errno;
      if (n > 0) {
        in.append(buffer, static_cast<size_t>(n));
        return true;
      }
      const int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until, "waiting for");
        continue;
      }
      // A clean TLS close is not marked broken, so close still sends close_notify.
      if (err == SSL_ERROR_ZERO_RETURN) return false;
      broken = true;
      // An empty error queue with errno 0, ECONNRESET or a seen EOF is taken as the peer closing.
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && (saved_errno == 0 || saved_errno == ECONNRESET || io.eof)) {
        return false;
      }
      throw Error("reading from " + where() + ": " + openssl_error_text());
    }
  }

  // Safe to call repeatedly: each resource is nulled once freed. SSL_free also frees the BIO, and
  // the descriptor is closed last, after ssl.
  void close() noexcept {
    if (ssl != nullptr) {
      if (tls_up && !broken) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl);  // sends close_notify; the peer's answer is not awaited
      }
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (ctx != nullptr) {
      SSL_CTX_free(ctx);
      ctx = nullptr;
    }
    ERR_clear_error();
    if (io.fd >= 0) {
      ::close(io.fd);
      io.fd = -1;
    }
  }
};

TlsSocket::TlsSocket(const std::string& host, int port, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds whole_limit)
    : _impl(std::make_unique<Impl>()) {
  const auto start = Clock::now();
  _impl->host = host;
  _impl->port = port;
  _impl->timeout = timeout;
  _impl->whole_limit = whole_limit;
  // ends is set only when start plus whole_limit can be represented; otherwise it stays at max and
  // no overall limit applies.
  if (whole_limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)) {
    _impl->ends = start + whole_limit;
  }
  // If connect throws, _impl is destroyed and its destructor closes any open descriptor.
  _impl->connect();
}

TlsSocket::~TlsSocket() { close(); }

void TlsSocket::start_tls(const std::string& ca_file) { _impl->handshake(ca_file); }

bool TlsSocket::tls() const { return _impl->tls_up; }

bool TlsSocket::write(std::string_view bytes) {
  // A closed connection is recognised by fd below 0.
  if (_impl->io.fd < 0) throw Error("connection is closed");
  return _impl->send_all(bytes);
}

// One deadline covers the whole line. With max_length 10, "0123456789\r\n" has its newline at 11,
// which passes, and the CR is stripped. Bytes after the newline stay buffered for the next call.
// Without a newline, more than max_length + 1 buffered bytes fail at once without waiting. nullopt
// means the peer closed with nothing buffered.
std::optional<std::string> TlsSocket::read_line(std::size_t max_length) {
  if (_impl->io.fd < 0) throw Error("connection is closed");
  const auto until = _impl->deadline();
  std::string& in = _impl->in;
  for (;;) {
    const size_t end = in.find('\n');
    if (end != std::string::npos) {
      if (end > max_length + 1) break;
      std::string line = in.substr(0, end);
      in.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (in.size() > max_length + 1) break;
    if (!_impl->receive(until)) {
      if (in.empty()) return std::nullopt;
      throw Error(_impl->where() + " closed the connection inside a line");
    }
  }
  throw Error(_impl->where() + " sent a line longer than " + std::to_string(max_length) + " bytes");
}

std::string TlsSocket::local_address() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Returns an empty string when the address is unavailable; a family other than IPv4 or IPv6 also
  // leaves the zeroed text empty.
  if (::getsockname(_impl->io.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

void TlsSocket::close() noexcept {
  // Closes the connection only while _impl still exists.
  if (_impl) _impl->close();
}

}  // namespace korvex
