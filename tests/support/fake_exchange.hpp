#pragma once
// The exchange's REST interface, faked on 127.0.0.1: scripted replies per method and
// path, every request recorded, signatures checkable against the test secret. For a
// fake that keeps an account and trades it as the exchange does, put a StrictMarket
// (support/strict_market.hpp) on it.

#include "binance_margin/client.hpp"
#include "support/fake_http_server.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testing {

class FakeExchange {
 public:
  /// `api_secret` is the secret signatures are checked against.
  explicit FakeExchange(std::string api_secret = "test-secret", std::optional<TlsFiles> tls = std::nullopt,
                        std::string ca_file = {});

  /// Endpoint for clients under test (this server, its CA, the given clock).
  [[nodiscard]] ExchangeEndpoint endpoint(Clock* clock = &system_clock()) const;
  [[nodiscard]] std::string base_url() const { return _server.base_url(); }

  /// The standing reply for `method path` (used when nothing is queued).
  void on(const std::string& method, const std::string& path, CannedReply reply);
  void on(const std::string& method, const std::string& path, Handler handler);
  /// One-shot replies for `method path`, used in order before the standing one.
  void queue(const std::string& method, const std::string& path, CannedReply reply);
  /// The server time that GET /api/v3/time answers (milliseconds).
  void set_server_time(std::int64_t ms);

  /// Limits requests as the exchange does: from now until `seconds` later by `clock`,
  /// every request (any method and path, /api/v3/time too) is answered with `status`
  /// (429 or 418), a Retry-After header of the whole seconds left and the exchange's
  /// -1003 error body, which for a 418 names the ban's end ("IP banned until <ms>").
  /// Every request after the first that meets the limit lengthens it by `seconds`, as
  /// the exchange lengthens a ban that is not respected. Queued and standing replies
  /// wait untouched until the limit is over. `clock` must outlive the limit.
  void limit_requests(int status, int seconds, const Clock& clock);
  /// The same limit, begun by the request being answered now, which is the first to
  /// meet it: returns that request's answer.
  [[nodiscard]] CannedReply begin_limit(int status, int seconds, const Clock& clock);
  /// How many requests met the limit (answered with its status), since the last call
  /// of `limit_requests`.
  [[nodiscard]] int limited_requests() const;

  [[nodiscard]] std::vector<SeenRequest> requests() const { return _server.seen(); }
  [[nodiscard]] std::vector<SeenRequest> requests(const std::string& path) const { return _server.seen(path); }
  /// "METHOD /path k=v&k=v" with the keys the client adds to signed calls
  /// (timestamp, recvWindow, signature) left out; one line per request, in order.
  [[nodiscard]] std::vector<std::string> calls() const;
  /// The same, without the clock requests to /api/v3/time.
  [[nodiscard]] std::vector<std::string> calls_without_time() const;
  void clear() { _server.clear(); }

  /// True when the request carries a signature that the test secret produces over
  /// the query before it.
  [[nodiscard]] bool signature_valid(const SeenRequest& request) const;

 private:
  CannedReply answer(const SeenRequest& request);
  /// Sets the limit from now, with no request met yet. Call with the lock held.
  void start_limit(int status, int seconds, const Clock& clock);
  /// The limit's answer while it lasts; nothing after it (and it is dropped). Call with
  /// the lock held.
  std::optional<CannedReply> limited_answer();

  std::string _secret;
  std::string _ca_file;
  mutable std::mutex _mutex;
  std::map<std::string, Handler> _routes;
  std::map<std::string, std::deque<CannedReply>> _queued;
  std::optional<std::int64_t> _server_time;
  struct Limit {
    int status = 429;
    std::chrono::seconds length{0};
    WallTime until;
    const Clock* clock = nullptr;
  };
  std::optional<Limit> _limit;
  int _limited_requests = 0;
  FakeHttpServer _server;
};

/// A request as "METHOD /path k=v&..." without timestamp, recvWindow and signature.
std::string describe(const SeenRequest& request);

}  // namespace korvex::testing
