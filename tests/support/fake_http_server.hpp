#pragma once
// A scripted HTTP(S) server on 127.0.0.1 for tests: it records every request
// (method, path, the query in order, headers, the connection it came on) and
// answers through a handler.

#include "platform/text.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;                           ///< raw query text, without "?"
  QueryParams params;                          ///< decoded query, in order
  std::map<std::string, std::string> headers;  ///< lower-case names
  std::string body;
  std::string connection;  ///< "addr:port" of the client side of the connection
  bool tls_resumed = false;  ///< the TLS connection resumed an earlier session

  [[nodiscard]] bool has_param(const std::string& key) const;
  /// The first value of `key`; empty when absent.
  [[nodiscard]] std::string param(const std::string& key) const;
  /// The keys of the query, in order.
  [[nodiscard]] std::vector<std::string> keys() const;
  [[nodiscard]] bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

struct CannedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  ///< wait before answering
  bool hang_up = false;                ///< close the connection without a complete answer
  bool hang_up_silently = false;       ///< read the request, then close without sending a byte
  bool chunked = false;                ///< send the body in chunks, without a Content-Length
  std::vector<std::pair<std::string, std::string>> headers = {};
};

using Handler = std::function<CannedReply(const SeenRequest&)>;

struct TlsFiles {
  std::string cert_path;
  std::string key_path;
};

class FakeHttpServer {
 public:
  /// Plain HTTP when `tls` is empty, HTTPS with that certificate otherwise.
  explicit FakeHttpServer(Handler handler = {}, std::optional<TlsFiles> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  /// "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  /// The same origin with another host name (for example "localhost").
  [[nodiscard]] std::string base_url_for(const std::string& host) const;
  [[nodiscard]] int port() const { return _port; }

  void set_handler(Handler handler);
  /// A copy of every request so far, in arrival order.
  [[nodiscard]] std::vector<SeenRequest> seen() const;
  /// Only the requests to `path`.
  [[nodiscard]] std::vector<SeenRequest> seen(const std::string& path) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  int _port = 0;
  bool _tls = false;
};

/// Decodes a form-encoded query ("a=1&b=x+y") into its pairs, in order.
QueryParams parse_form_query(const std::string& query);

}  // namespace korvex::testing
