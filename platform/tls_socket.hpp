#pragma once
// A TCP connection that can be upgraded to TLS, for line-based protocols such as
// SMTP. No OpenSSL or socket type leaks out of this header.
//
// Rules that hold for every connection:
// - every wait on the peer (the name lookup, connecting, the TLS handshake, each read
//   and write) is bounded by the time-out given at construction, and all of them
//   together by the whole connection's limit, counted from the start of the lookup;
// - TLS 1.2 or newer, the peer's certificate chain verified against the system's
//   trusted authorities (or a given CA file), and the certificate must name the
//   host: its DNS name, or its IP address for an address literal; the host name is
//   also sent as the server name (SNI);
// - a peer that closes the connection never raises SIGPIPE in the process.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

class TlsSocket {
 public:
  /// Resolves `host` and connects to `port`, trying each address in turn, within
  /// `timeout` in all. From then on each wait on the peer has `timeout`, and no wait
  /// reaches past `whole_limit` after the start of this constructor: a wait cut by it
  /// fails with a text naming "the whole connection". Throws korvex::Error when the
  /// name does not resolve (a name under "invalid" at once, without a lookup), every
  /// address refuses, or a limit passes. Error texts quote the host cut (`clipped`).
  TlsSocket(const std::string& host, int port, std::chrono::milliseconds timeout,
            std::chrono::milliseconds whole_limit = std::chrono::milliseconds::max());
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  /// Runs the TLS handshake over the connection and verifies the peer's certificate
  /// for the host given at construction. `ca_file` empty: the system's trusted
  /// authorities; otherwise only the authorities in that PEM file.
  /// Throws korvex::Error when the handshake or the verification fails, when TLS is
  /// already on, or when the peer has sent bytes that were not read yet (they would
  /// otherwise be taken as if they had come through TLS).
  void start_tls(const std::string& ca_file = {});

  [[nodiscard]] bool tls() const;

  /// Sends every byte (through TLS once it is on). Returns false when the peer has
  /// closed or reset the connection; throws korvex::Error on a time-out or another
  /// failure.
  [[nodiscard]] bool write(std::string_view bytes);

  /// Reads one line ending in LF and returns it without its CR LF (or LF). Returns
  /// nothing when the peer closed the connection before the first byte of the line.
  /// The time-out bounds the whole line. Throws korvex::Error on a time-out, a
  /// connection closed inside a line, a line longer than `max_length` bytes, or
  /// another failure.
  [[nodiscard]] std::optional<std::string> read_line(std::size_t max_length);

  /// The local end's IP address in numeric form ("127.0.0.1", "::1").
  [[nodiscard]] std::string local_address() const;

  /// Ends TLS (a close_notify when the connection is still sound) and closes the
  /// socket. Also done by the destructor; safe to call twice.
  void close() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace korvex
