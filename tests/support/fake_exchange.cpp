/*
 * Fakes the exchange's REST interface on a FakeHttpServer whose handler is answer. Each request is
 * met, in this order, by an active rate limit, a queued one-shot reply, a standing route, the
 * built-in server time, or a 404. Routes, queues, server time and the limit share one mutex, since
 * requests arrive on the server's threads while the test scripts replies. The limit lengthens
 * itself when requests keep coming and drops itself once its end passes. Recorded requests can be
 * listed without the signing keys, and their HMAC-SHA256 signatures checked against the secret.
 */
#include "support/fake_exchange.hpp"

#include "platform/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace korvex::testing {

// _server is declared last, so it starts after the maps and mutex exist and is destroyed first,
// ending its threads before answer could touch freed members.
FakeExchange::FakeExchange(std::string api_secret, std::optional<TlsFiles> tls, std::string ca_file)
    : _secret(std::move(api_secret)),
      _ca_file(std::move(ca_file)),
      _server([this](const SeenRequest& r) { return answer(r); }, std::move(tls)) {}

ExchangeEndpoint FakeExchange::endpoint(Clock* clock) const {
  ExchangeEndpoint ep;
  ep.base_url = _server.base_url();
  ep.ca_file = _ca_file;
  ep.clock = clock;
  return ep;
}

void FakeExchange::on(const std::string& method, const std::string& path, CannedReply reply) {
  // The reply is copied into the handler and returned the same way for every request.
  on(method, path, [reply](const SeenRequest&) { return reply; });
}

void FakeExchange::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(_mutex);
  // A later call for the same method and path replaces the earlier route.
  _routes[method + " " + path] = std::move(handler);
}

void FakeExchange::queue(const std::string& method, const std::string& path, CannedReply reply) {
  std::lock_guard lock(_mutex);
  // Replies for one key are appended, so they are used in the order they were queued.
  _queued[method + " " + path].push_back(std::move(reply));
}

void FakeExchange::set_server_time(std::int64_t ms) {
  std::lock_guard lock(_mutex);
  _server_time = ms;
}

void FakeExchange::start_limit(int status, int seconds, const Clock& clock) {
  // The end is measured on the given clock, which limited_answer keeps as a pointer and reads on
  // every request.
  _limit = Limit{status, std::chrono::seconds(seconds), clock.now() + std::chrono::seconds(seconds), &clock};
  _limited_requests = 0;
}

void FakeExchange::limit_requests(int status, int seconds, const Clock& clock) {
  std::lock_guard lock(_mutex);
  start_limit(status, seconds, clock);
}

CannedReply FakeExchange::begin_limit(int status, int seconds, const Clock& clock) {
  std::lock_guard lock(_mutex);
  start_limit(status, seconds, clock);
  // The request being answered becomes the first to meet the limit, so it gets the full length and
  // does not lengthen it.
  return *limited_answer();
}

int FakeExchange::limited_requests() const {
  std::lock_guard lock(_mutex);
  return _limited_requests;
}

std::optional<CannedReply> FakeExchange::limited_answer() {
  if (!_limit) return std::nullopt;
  const WallTime now = _limit->clock->now();
  // Once the end is reached, the limit is dropped and answering goes on as before.
  if (now >= _limit->until) {
    _limit.reset();
    return std::nullopt;
  }
  // The first answer tells the client; a request after it was not waited for.
  if (++_limited_requests > 1) _limit->until += _limit->length;
  // Rounded up, so 0.2 s left is still announced as 1.
  const auto left = std::chrono::ceil<std::chrono::seconds>(_limit->until - now);
  const auto until_ms = std::chrono::ceil<std::chrono::milliseconds>(_limit->until.time_since_epoch()).count();
  const std::string msg =
      _limit->status == 418
          ? "Way too much request weight used; IP banned until " + std::to_string(until_ms) +
                ". Please use WebSocket Streams for live updates to avoid bans."
          : "Too much request weight used; current limit is 6000 request weight per 1 MINUTE. Please use WebSocket "
            "Streams for live updates to avoid bans.";
  return CannedReply{_limit->status, R"({"code":-1003,"msg":")" + msg + R"("})", "application/json", {}, false, false,
                     false, {{"Retry-After", std::to_string(left.count())}}};
}

CannedReply FakeExchange::answer(const SeenRequest& request) {
  const std::string key = request.method + " " + request.path;
  Handler handler;
  {
    std::lock_guard lock(_mutex);
    // The limit is checked first, so queued and route replies stay untouched while it lasts.
    if (auto limited = limited_answer()) return *limited;
    // A queued reply is used and removed before the standing route is looked at.
    if (auto q = _queued.find(key); q != _queued.end() && !q->second.empty()) {
      CannedReply reply = q->second.front();
      q->second.pop_front();
      return reply;
    }
    if (auto r = _routes.find(key); r != _routes.end()) {
      handler = r->second;
    } else if (key == "GET /api/v3/time") {
      const std::int64_t ms =
          _server_time.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
      return CannedReply{200, "{\"serverTime\":" + std::to_string(ms) + "}"};
    }
  }
  // The handler runs after the lock is released, so it may call members that lock, such as
  // begin_limit, without deadlocking.
  if (handler) return handler(request);
  // With nothing scripted and no built-in answer, the reply is a 404 with an error body.
  return CannedReply{404, R"({"code":-1,"msg":"no scripted reply"})"};
}

bool FakeExchange::signature_valid(const SeenRequest& request) const {
  const std::string marker = "&signature=";
  // The signature is taken from the last "&signature=", so it must follow at least one other
  // parameter; everything before it is the signed message.
  const size_t at = request.query.rfind(marker);
  if (at == std::string::npos) return false;
  const std::string message = request.query.substr(0, at);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), _secret.data(), static_cast<int>(_secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &len);
  // Only the lowercase hex of the HMAC-SHA256 digest matches, compared as exact text.
  return request.query.substr(at + marker.size()) ==
         lower_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::vector<std::string> FakeExchange::calls() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(describe(r));
  return out;
}

std::vector<std::string> FakeExchange::calls_without_time() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    // Requests to the time path are skipped whatever their method.
    if (r.path != "/api/v3/time") out.push_back(describe(r));
  }
  return out;
}

std::string describe(const SeenRequest& request) {
  QueryParams kept;
  // The remaining parameters keep their order and are re-encoded by form_query, so the line may
  // differ from the raw query in its escaping.
  for (const auto& [k, v] : request.params) {
    if (k != "timestamp" && k != "recvWindow" && k != "signature") kept.emplace_back(k, v);
  }
  std::string line = request.method + " " + request.path;
  if (!kept.empty()) line += " " + form_query(kept);
  return line;
}

}  // namespace korvex::testing
