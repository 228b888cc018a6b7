/*
 * Talks to the exchange's REST interface. Public GETs for time, prices, pair filters and candles
 * go through `_public_get`; account, borrowing and order calls go through `_signed`, which stamps
 * each query with the exchange's time, signs it with HMAC-SHA256 and sends the key in a header.
 * Both send through `exchange_pause::perform` and strip the credentials from any error text. The
 * clock offset lives in process-wide atomics that `sync_time` refreshes at most every 300 s and
 * that a -1021 answer marks stale, and each client keeps its own copy in `_time_offset_ms`. Free
 * reader functions turn each reply into a value or a korvex::Error.
 */
#include "binance_margin/client.hpp"

#include "binance_margin/rate_limit.hpp"
#include "platform/error.hpp"
#include "platform/json_members.hpp"
#include "platform/json_value.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace korvex {

// Taken from the build-time macro; `ExchangeEndpoint` copies it as its default `base_url`.
const char* const BASE_URL = KORVEX_BASE_URL;

namespace exchange_clock {
std::atomic<std::int64_t> GLOBAL_TIME_OFFSET_MS{0};
std::atomic<double> GLOBAL_TIME_SYNC_AT{0.0};
std::atomic<double> GLOBAL_TIME_SYNC_LOG_AT{0.0};

// Zeroing `GLOBAL_TIME_SYNC_AT` makes the next `sync_time` ask the exchange, since any positive
// epoch time is then at least 300 s past it.
void reset() {
  GLOBAL_TIME_OFFSET_MS.store(0);
  GLOBAL_TIME_SYNC_AT.store(0.0);
  GLOBAL_TIME_SYNC_LOG_AT.store(0.0);
  exchange_pause::reset();
}
}  // namespace exchange_clock

// Only the message is rebuilt, with a prefix, so every reader's failure names the JSON as the
// cause; `secrets` still reach `parse_json`, which keeps them out of the result and its error
// text.
Json parse_reply(const std::string& body, const std::vector<std::string>& secrets) {
  try {
    return parse_json(body, secrets);
  } catch (const Error& e) {
    throw Error(std::string("invalid JSON in reply: ") + e.what());
  }
}

namespace {

using namespace std::chrono_literals;

// Shared by the sync cache and the throttle on the success log line: both compare elapsed epoch
// seconds against it.
constexpr double kSyncCacheSeconds = 300.0;
// Candle lists get a little longer than other public reads, and signed calls the longest.
constexpr auto kPublicTimeout = 10s;
constexpr auto kKlinesTimeout = 12s;
constexpr auto kSignedTimeout = 20s;

// The exchange's time is taken only from 0 to 2^53 ms (about the year 287,000), and the
// local clock in milliseconds lies within +-2^63 us / 1000; so an offset (server minus
// local) and a time stamp (local plus offset) both stay far inside 64 bits.
constexpr std::int64_t kMaxServerTimeMs = std::int64_t{1} << 53;
// Clock ticks are divided by 1000 in `wall_ms`, so this is the largest magnitude a local
// millisecond value can reach.
constexpr std::int64_t kMaxWallMs = std::numeric_limits<std::int64_t>::max() / 1000;
// Worst case: an offset of server time minus the most negative local time, added to the largest
// local time, still fits in a signed 64-bit value.
static_assert(kMaxWallMs + kMaxServerTimeMs + kMaxWallMs <= std::numeric_limits<std::int64_t>::max(),
              "offsets and time stamps fit in 64 bits");

// Shared by order placement and the one-by-one cancel fallback, as `kOpenOrdersPath` is by listing
// and bulk cancel.
const char* const kOrderPath = "/sapi/v1/margin/order";
const char* const kOpenOrdersPath = "/sapi/v1/margin/openOrders";

// The key travels in a request header: only visible ASCII may go there.
bool is_header_safe_key(const std::string& key) {
  // Rejects space, control bytes and every byte from 0x7F up; an empty key passes, since the loop
  // never runs.
  for (unsigned char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::int64_t wall_ms(const Clock& clock) {
  // Integer division truncates toward zero, so the result is whole milliseconds with the
  // sub-millisecond part dropped.
  return static_cast<std::int64_t>(clock.now().time_since_epoch().count() / 1000);
}

// An order identifier exactly as received, as its decimal digits.
std::string id_text(const Json& id) {
  // Checked before the signed case so that an id above the int64 range is printed in full rather
  // than converted.
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  // A float id is printed through `py_float_repr`; any other JSON type falls through to its dump.
  if (id.is_number_float()) return py_float_repr(id.get<double>());
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

// Used where the endpoint expects `isIsolated` to be sent in both cases.
std::string isolated_text(bool is_isolated) { return is_isolated ? "TRUE" : "FALSE"; }

/// The exchange's error code for a request stamped outside the receive window.
constexpr std::int64_t kTimestampOutsideWindow = -1021;
/// The exchange's error codes that leave the execution of a request unknown (an
/// unexpected answer of its message bus, a time-out of its back end).
constexpr std::int64_t kUnexpectedResponse = -1006;
// Both codes, like -1021, are compared against the parsed `code` field, not against the message
// text.
constexpr std::int64_t kBackendTimeout = -1007;

/// The `code` of an exchange error object, if the body is one.
std::optional<std::int64_t> exchange_error_code(const std::string& body) {
  // The body is parsed without secrets because only the integer code is read. For example,
  // {"code":-1021,"msg":"..."} gives -1021, while {"code":"x"}, an array or an HTML page gives
  // nothing.
  try {
    const Json reply = parse_reply(body);
    if (reply.is_object() && reply.contains("code") && reply["code"].is_number_integer()) {
      return reply["code"].get<std::int64_t>();
    }
  } catch (...) {
    // Not an error object: no code.
  }
  return std::nullopt;
}

/// What an answer other than 200 says of the request: only the exchange's error object
/// with a 4xx status is a refusal; a server error, or an answer that is not the
/// exchange's, leaves the outcome unknown.
RequestOutcome outcome_of_answer(long status, std::optional<std::int64_t> code) {
  // Examples: status 400 with code -2010 is Refused; 400 with -1007 is Unknown; 503 with any code
  // is Unknown; 400 with no readable code (a proxy's page) is Unknown.
  if (status < 400 || status > 499 || !code) return RequestOutcome::Unknown;
  if (*code == kUnexpectedResponse || *code == kBackendTimeout) return RequestOutcome::Unknown;
  return RequestOutcome::Refused;
}

}  // namespace

// The process-wide offset is copied here, so `_ts` is already corrected before this client's first
// `sync_time`.
BinanceMarginClient::BinanceMarginClient(std::string api_key_, std::string api_secret_, LogCallback log_cb,
                                         ExchangeEndpoint endpoint, std::shared_ptr<PairFiltersCache> filters_cache)
    : api_key(std::move(api_key_)),
      api_secret(std::move(api_secret_)),
      _log(std::move(log_cb)),
      _time_offset_ms(exchange_clock::GLOBAL_TIME_OFFSET_MS.load()),
      _endpoint(std::move(endpoint)),
      _filters_cache(std::move(filters_cache)) {
  // A null clock or a missing cache is replaced, so every later dereference of `_endpoint.clock`
  // and `_filters_cache` has an object.
  if (_endpoint.clock == nullptr) _endpoint.clock = &system_clock();
  if (!_filters_cache) _filters_cache = std::make_shared<PairFiltersCache>();
}

// ---------------------------------------------------------------- transport

void BinanceMarginClient::sync_time(bool force) {
  using namespace exchange_clock;
  const double now = _endpoint.clock->epoch_seconds();
  // If the wall clock was set back, the difference is negative and thus under 300, so the cached
  // offset is still used. Example: last sync at 1000.0 and now 1200.0 gives 200 < 300, so nothing
  // is asked.
  if (!force && now - GLOBAL_TIME_SYNC_AT.load() < kSyncCacheSeconds) {
    _time_offset_ms = GLOBAL_TIME_OFFSET_MS.load();
    return;
  }
  // The local time is read after the reply arrives, so the offset includes the request's travel
  // time. Example: serverTime 10500 and local 10000 give +500.
  std::int64_t offset = 0;
  try {
    const std::int64_t st = _server_time();
    const std::int64_t local_ms = wall_ms(*_endpoint.clock);
    offset = st - local_ms;
  } catch (const std::exception& e) {
    // The exchange asked for a pause (this request's answer, or an earlier one that
    // refused it unsent): not a failure of the clock. The pause has its own line.
    if (exchange_pause::in_force(_endpoint.clock->now())) return;
    // On failure neither the offset nor `GLOBAL_TIME_SYNC_AT` changes, so the next call tries the
    // exchange again and the last known offset stays in use.
    log_quietly(_log, std::string("⚠️ Time sync FAIL (fallback local): ") + e.what());
    return;
  }
  // Only a successful read reaches here; the sync time stored is the start of this attempt
  // (`now`), not its end.
  _time_offset_ms = offset;
  GLOBAL_TIME_OFFSET_MS.store(offset);
  GLOBAL_TIME_SYNC_AT.store(now);
  // The success line is throttled separately from the cache, so forced syncs always log but
  // routine ones log at most once per 300 s.
  if (force || now - GLOBAL_TIME_SYNC_LOG_AT.load() >= kSyncCacheSeconds) {
    GLOBAL_TIME_SYNC_LOG_AT.store(now);
    log_quietly(_log, "⏱️ Time sync OK (cache 5m).");
  }
}

// The key travels only in this header, never in the query, which is why `_signed` checks it for
// header-safe characters.
http::Headers BinanceMarginClient::_headers() const { return {{"X-MBX-APIKEY", api_key}}; }

std::int64_t BinanceMarginClient::_server_time() {
  // Unsigned public call, so it does not depend on the offset it is used to compute.
  return server_time_of(_public_get("/api/v3/time", {}, kPublicTimeout));
}

std::int64_t server_time_of(const Json& reply) {
  if (!reply.is_object() || !reply.contains("serverTime")) throw Error("serverTime missing from the time reply");
  const Json& st = reply["serverTime"];
  // Three JSON number kinds are accepted if whole and from 0 to 2^53. Examples: 1500 and 1.5e3
  // give 1500; 1500.5 and -1 throw; the text "1500" throws as not a number.
  if (st.is_number_unsigned()) {
    const std::uint64_t ms = st.get<std::uint64_t>();
    if (ms <= static_cast<std::uint64_t>(kMaxServerTimeMs)) return static_cast<std::int64_t>(ms);
  } else if (st.is_number_integer()) {
    const std::int64_t ms = st.get<std::int64_t>();
    if (ms >= 0 && ms <= kMaxServerTimeMs) return ms;
  } else if (st.is_number_float()) {
    const double ms = st.get<double>();  // NaN fails every comparison below
    if (ms >= 0.0 && ms <= static_cast<double>(kMaxServerTimeMs) && std::trunc(ms) == ms) {
      return static_cast<std::int64_t>(ms);
    }
  } else {
    throw Error("serverTime is not a number");
  }
  throw Error("serverTime is not a whole number of milliseconds from 0 to 2^53: " + st.dump());
}

// Both terms are bounded by the limits asserted above, so the sum cannot overflow.
std::int64_t BinanceMarginClient::_ts() const { return wall_ms(*_endpoint.clock) + _time_offset_ms; }

std::string BinanceMarginClient::_sign(const QueryParams& params) const {
  // The signature covers exactly this encoded text, and the same text is returned, so the bytes
  // sent are the bytes signed.
  const std::string query = form_query(params);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha256(), api_secret.data(), static_cast<int>(api_secret.size()),
           reinterpret_cast<const unsigned char*>(query.data()), query.size(), digest, &digest_len) == nullptr) {
    throw Error("HMAC-SHA256 failed");
  }
  // SHA-256 yields 32 bytes, so the signature is 64 lowercase hex digits appended as the last
  // parameter.
  return query + "&signature=" +
         lower_hex(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
}

Json BinanceMarginClient::_signed(const std::string& method, const std::string& path, const QueryParams& params) {
  // Checked before syncing or signing, so a key that cannot travel in a header fails without any
  // request.
  if (!is_header_safe_key(api_key)) {
    throw Error("API key refused: it may hold only visible ASCII characters");
  }
  // Must precede `_ts`: a stale or -1021-invalidated sync is refreshed first, so the stamp uses
  // the newest offset.
  sync_time();
  QueryParams query = params;
  // `timestamp` and `recvWindow` are appended before signing; adding them after `_sign` would
  // leave them outside the signature.
  query.emplace_back("timestamp", std::to_string(_ts()));
  query.emplace_back("recvWindow", "60000");
  const std::string signed_query = _sign(query);

  http::Request request;
  request.method = method;
  request.url = _endpoint.base_url + path + "?" + signed_query;
  request.headers = _headers();
  request.timeout = kSignedTimeout;
  request.ca_file = _endpoint.ca_file;
  const http::Response response = exchange_pause::perform(request, *_endpoint.clock, _log);

  // Whatever the exchange echoes, the signature and the credentials stay out of error
  // texts: taken out of the whole answer before any cut.
  std::vector<std::string> secrets = _secrets();
  // The text after the last '=' of the signed query is the hex signature, since `_sign` puts it
  // last.
  secrets.push_back(signed_query.substr(signed_query.rfind('=') + 1));
  // Any non-200 status throws here; the outcome comes from `outcome_of_answer`, using the status
  // and the exchange's own error code.
  if (response.status != 200) {
    const std::optional<std::int64_t> code = exchange_error_code(response.body);
    // A time stamp outside the receive window: the local clock has moved since the
    // last synchronisation, so the next signed call asks the exchange again first.
    if (code == kTimestampOutsideWindow) exchange_clock::GLOBAL_TIME_SYNC_AT.store(0.0);
    // The body is redacted before `clipped` shortens it, so a secret cut in half at the clip
    // boundary cannot survive.
    throw Error("HTTP " + std::to_string(response.status) + " " + path + " -> " +
                    clipped(redacted(response.body, secrets)),
                outcome_of_answer(response.status, code));
  }
  try {
    // The 200 body is parsed with the signature among the secrets, so no field echoing it is
    // returned.
    return parse_reply(response.body, secrets);
  } catch (const Error& e) {
    // An unreadable answer to a request that changes something: it may have been done.
    throw Error(e.what(), method == "GET" ? RequestOutcome::Unspecified : RequestOutcome::Unknown);
  }
}

// No key header, no stamp and no signature; the same pause handling and redaction apply as for
// signed calls.
Json BinanceMarginClient::_public_get(const std::string& path, const QueryParams& params,
                                      std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = _endpoint.base_url + path;
  if (!params.empty()) request.url += "?" + form_query(params);
  request.timeout = timeout;
  request.ca_file = _endpoint.ca_file;
  const http::Response response = exchange_pause::perform(request, *_endpoint.clock, _log);
  const std::vector<std::string> secrets = _secrets();
  // A non-200 status throws here with the URL, before the body is parsed.
  http::raise_unless_ok(response, request.url, secrets);
  return parse_reply(response.body, secrets);
}

std::vector<std::string> BinanceMarginClient::_secrets() const {
  std::vector<std::string> secrets;
  for (const std::string* secret : {&api_key, &api_secret}) {
    // Credentials shorter than 4 characters are not redacted, so short, common text in error
    // messages is not blanked out.
    if (secret->size() >= 4) secrets.push_back(*secret);
  }
  return secrets;
}

// ---------------------------------------------------------------- market data

double BinanceMarginClient::ticker_price(const std::string& symbol) {
  return ticker_price_of(_public_get("/api/v3/ticker/price", {{"symbol", symbol}}, kPublicTimeout));
}

double ticker_price_of(const Json& reply) {
  if (!reply.is_object() || !reply.contains("price")) throw Error("ticker reply has no price");
  // `decimal_of` accepts the price as a JSON number or a decimal text; anything else throws with
  // the value clipped.
  const auto price = decimal_of(reply["price"]);
  if (!price) throw Error("ticker price is not a decimal number: " + clipped(reply["price"].dump()));
  return *price;
}

std::optional<ExchangeFilters> PairFiltersCache::fresh(const std::string& symbol, WallTime now) const {
  const auto it = _entries.find(symbol);
  if (it == _entries.end()) return std::nullopt;
  const auto age = now - it->second.read_at;
  // Example: read at t gives the entry back at t+9 min; at t+10 min, or at any `now` earlier than
  // t, it gives nothing.
  if (age < std::chrono::microseconds::zero() || age >= FILTERS_MAX_AGE) return std::nullopt;
  return it->second.filters;
}

void PairFiltersCache::store(const std::string& symbol, ExchangeFilters filters, WallTime read_at) {
  _entries.insert_or_assign(symbol, Entry{std::move(filters), read_at});
}

void PairFiltersCache::forget(const std::string& symbol) { _entries.erase(symbol); }

ExchangeFilters BinanceMarginClient::exchange_filters(const std::string& symbol) {
  // An entry is aged from the start of its read, so it is never used for longer than it should be.
  const WallTime now = _endpoint.clock->now();
  if (auto cached = _filters_cache->fresh(symbol, now)) return std::move(*cached);
  ExchangeFilters filters =
      exchange_filters_of(_public_get("/api/v3/exchangeInfo", {{"symbol", symbol}}, kPublicTimeout), symbol);
  // Reached only after a successful read and parse; a throw above leaves the cache unchanged.
  _filters_cache->store(symbol, filters, now);
  return filters;
}

ExchangeFilters exchange_filters_of(const Json& reply, const std::string& symbol) {
  // Only `symbols[0]` is read; `symbol` serves in the error text.
  if (!reply.is_object() || !reply.contains("symbols") || !reply["symbols"].is_array() || reply["symbols"].empty()) {
    throw Error("exchange info has no symbols for " + clipped(symbol));
  }
  const Json& entry = reply["symbols"][0];
  ExchangeFilters filters = Json::object();
  ObjectMembers by_type(filters);
  // A missing or null `filters` member yields an empty map, not an error. Each filter is keyed by
  // its `filterType` text, or by the JSON dump of a non-string type.
  if (entry.is_object() && entry.contains("filters") && !entry["filters"].is_null()) {
    if (!entry["filters"].is_array()) throw Error("exchange info filters are not a list");
    for (const Json& filter : entry["filters"]) {
      if (!filter.is_object() || !filter.contains("filterType")) throw Error("exchange filter without filterType");
      const Json& type = filter["filterType"];
      by_type[type.is_string() ? type.get<std::string>() : type.dump()] = filter;
    }
  }
  return filters;
}

Json BinanceMarginClient::klines_1d(const std::string& symbol, const std::string& interval, double limit) {
  // NaN and infinities are refused because they have no integer form. Finite limits are truncated
  // toward zero, so 288.9 sends "288" and -3.5 sends "-3".
  if (!std::isfinite(limit)) throw Error("klines limit is not a finite number");
  const auto whole = static_cast<long long>(std::trunc(limit));
  return _public_get("/api/v3/klines", {{"symbol", symbol}, {"interval", interval}, {"limit", std::to_string(whole)}},
                     kKlinesTimeout);
}

// ---------------------------------------------------------------- account

Json BinanceMarginClient::margin_account_cross() { return _signed("GET", "/sapi/v1/margin/account", {}); }

Json BinanceMarginClient::margin_account_isolated(const std::string& symbol) {
  return _signed("GET", "/sapi/v1/margin/isolated/account", {{"symbols", symbol}});
}

double BinanceMarginClient::max_borrowable(const std::string& asset, const std::string& symbol, bool is_isolated) {
  QueryParams params{{"asset", asset}};
  // Cross margin sends only `asset`; `symbol` is used only for an isolated account.
  if (is_isolated) params.emplace_back("isolatedSymbol", symbol);
  return max_borrowable_of(_signed("GET", "/sapi/v1/margin/maxBorrowable", params));
}

double max_borrowable_of(const Json& reply) {
  if (!reply.is_object()) throw Error("maxBorrowable reply is not a map");
  const Json amount = reply.contains("amount") ? reply["amount"] : Json("0");
  // Falsy amounts (missing, null, zero or empty by `py_truthy`) give 0.0; a true boolean gives
  // 1.0; "12.5" gives 12.5.
  if (!py_truthy(amount)) return 0.0;
  if (amount.is_boolean()) return 1.0;
  const auto value = decimal_of(amount);
  if (!value) throw Error("maxBorrowable amount is not a decimal number: " + clipped(amount.dump()));
  return *value;
}

Json BinanceMarginClient::borrow_repay(const std::string& asset, const Json& amount, const std::string& action,
                                       bool is_isolated, const std::string& symbol) {
  const auto value = decimal_of(amount);
  if (!value) throw Error("amount is not a decimal number: " + clipped(amount.dump()));
  // The amount is parsed and reformatted by `amount_text` rather than sent as given. The action is
  // upper-cased, so "borrow" sends BORROW.
  QueryParams params{{"asset", asset}, {"amount", amount_text(*value)}, {"type", ascii_upper(action)}};
  // Only isolated requests carry `isIsolated` and `symbol`; for cross margin `symbol` is ignored.
  if (is_isolated) {
    params.emplace_back("isIsolated", "TRUE");
    params.emplace_back("symbol", symbol);
  }
  return _signed("POST", "/sapi/v1/margin/borrow-repay", params);
}

// ---------------------------------------------------------------- orders

std::string BinanceMarginClient::_side_effect_open(bool auto_borrow, bool auto_repay) {
  // Four combinations map to four exchange values; borrowing alone gives MARGIN_BUY, and neither
  // flag gives NO_SIDE_EFFECT.
  if (auto_borrow && auto_repay) return "AUTO_BORROW_REPAY";
  if (auto_borrow) return "MARGIN_BUY";
  if (auto_repay) return "AUTO_REPAY";
  return "NO_SIDE_EFFECT";
}

std::string BinanceMarginClient::_side_effect_close(bool auto_repay) {
  // Closing orders never borrow, so only the repay flag counts here.
  return auto_repay ? "AUTO_REPAY" : "NO_SIDE_EFFECT";
}

namespace {

// The parameters of one order on the margin order endpoint, in the exchange's
// global key order; each amount is formatted as its key is inserted.
QueryParams order_params(const std::string& symbol, const std::string& side, const std::string& type, bool gtc,
                         const std::string& quantity_key, double quantity, std::optional<double> price,
                         std::optional<double> stop_price, const std::string& side_effect, bool is_isolated) {
  // Keys go in a fixed order: symbol, side, type, timeInForce, quantity key, price, stopPrice,
  // sideEffectType, isIsolated. Each optional key is added only when its value is present.
  QueryParams p{{"symbol", symbol}, {"side", side}, {"type", type}};
  if (gtc) p.emplace_back("timeInForce", "GTC");
  p.emplace_back(quantity_key, amount_text(quantity));
  if (price) p.emplace_back("price", amount_text(*price));
  if (stop_price) p.emplace_back("stopPrice", amount_text(*stop_price));
  p.emplace_back("sideEffectType", side_effect);
  if (is_isolated) p.emplace_back("isIsolated", "TRUE");
  return p;
}

// Shorthand for the absent price or stop price in the order builders below.
constexpr std::nullopt_t kNone = std::nullopt;

// The exchange's text for an order that breaks one of the pair's filters (-1013 and
// others: "Filter failure: LOT_SIZE").
constexpr std::string_view kFilterFailure = "Filter failure";

// The value of `key` in the parameters; empty when it is missing.
std::string param_of(const QueryParams& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    // The first matching key wins; with no `symbol` the cache is asked to forget the empty name.
    if (k == key) return v;
  }
  return {};
}

}  // namespace

Json BinanceMarginClient::_order(const QueryParams& params) { return _place(kOrderPath, params); }

Json BinanceMarginClient::_place(const std::string& path, const QueryParams& params) {
  try {
    return _signed("POST", path, params);
  } catch (const Error& e) {
    // The filters the order was sized by may be out of date: read them anew next time.
    const bool filter_failure = std::string_view(e.what()).find(kFilterFailure) != std::string_view::npos;
    // Only a refusal whose text mentions a filter drops the pair's filters; an Unknown outcome
    // keeps them. `throw;` rethrows the original error with its outcome unchanged.
    if (e.outcome() == RequestOutcome::Refused && filter_failure) _filters_cache->forget(param_of(params, "symbol"));
    throw;
  }
}

Json BinanceMarginClient::market_buy_quote(const std::string& symbol, double quote_qty, bool is_isolated,
                                           bool auto_borrow, bool auto_repay) {
  // `quoteOrderQty` sizes the buy by the quote asset spent rather than by base quantity.
  return _order(order_params(symbol, "BUY", "MARKET", false, "quoteOrderQty", quote_qty, kNone, kNone,
                             _side_effect_open(auto_borrow, auto_repay), is_isolated));
}

Json BinanceMarginClient::market_buy_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow,
                                         bool auto_repay) {
  return _order(order_params(symbol, "BUY", "MARKET", false, "quantity", qty, kNone, kNone,
                             _side_effect_open(auto_borrow, auto_repay), is_isolated));
}

Json BinanceMarginClient::market_sell_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow,
                                          bool auto_repay) {
  return _order(order_params(symbol, "SELL", "MARKET", false, "quantity", qty, kNone, kNone,
                             _side_effect_open(auto_borrow, auto_repay), is_isolated));
}

Json BinanceMarginClient::close_long_sell(const std::string& symbol, double qty, bool is_isolated, bool auto_repay) {
  // Same request as `market_sell_qty`, except that the side effect can only repay, never borrow.
  return _order(order_params(symbol, "SELL", "MARKET", false, "quantity", qty, kNone, kNone,
                             _side_effect_close(auto_repay), is_isolated));
}

Json BinanceMarginClient::close_short_buy(const std::string& symbol, double qty, bool is_isolated, bool auto_repay) {
  return _order(order_params(symbol, "BUY", "MARKET", false, "quantity", qty, kNone, kNone,
                             _side_effect_close(auto_repay), is_isolated));
}

Json BinanceMarginClient::place_tp_limit(const std::string& symbol, const std::string& side, double qty, double price,
                                         bool is_isolated, bool auto_repay) {
  // A LIMIT order gets GTC and a price but no stop price.
  return _order(order_params(symbol, side, "LIMIT", true, "quantity", qty, price, kNone,
                             _side_effect_close(auto_repay), is_isolated));
}

Json BinanceMarginClient::place_sl_stop(const std::string& symbol, const std::string& side, double qty,
                                        double stop_price, bool is_isolated, bool auto_repay) {
  return _order(order_params(symbol, side, "STOP_LOSS", false, "quantity", qty, kNone, stop_price,
                             _side_effect_close(auto_repay), is_isolated));
}

Json BinanceMarginClient::place_sl_stop_limit(const std::string& symbol, const std::string& side, double qty,
                                              double sl_price, bool is_isolated, bool auto_repay) {
  // The single price serves as both trigger (`stopPrice`) and limit (`price`).
  return _order(order_params(symbol, side, "STOP_LOSS_LIMIT", true, "quantity", qty, sl_price, sl_price,
                             _side_effect_close(auto_repay), is_isolated));
}

Json BinanceMarginClient::place_tp_take_profit_limit(const std::string& symbol, const std::string& side, double qty,
                                                     double tp_price, bool is_isolated, bool auto_repay) {
  // As with the stop-loss limit, trigger and limit share `tp_price`.
  return _order(order_params(symbol, side, "TAKE_PROFIT_LIMIT", true, "quantity", qty, tp_price, tp_price,
                             _side_effect_close(auto_repay), is_isolated));
}

Json BinanceMarginClient::place_oco_sl_tp(const std::string& symbol, const std::string& side, double qty,
                                          double tp_price, double sl_stop_price, double sl_limit_price,
                                          bool is_isolated, bool auto_repay) {
  // Built by hand because the OCO endpoint takes no `type` and has its own stop-limit keys. It
  // still goes through `_place`, so a filter refusal drops the pair's cache here too.
  QueryParams p{{"symbol", symbol},
                {"side", side},
                {"quantity", amount_text(qty)},
                {"price", amount_text(tp_price)},
                {"stopPrice", amount_text(sl_stop_price)},
                {"stopLimitPrice", amount_text(sl_limit_price)},
                {"stopLimitTimeInForce", "GTC"},
                {"sideEffectType", _side_effect_close(auto_repay)}};
  if (is_isolated) p.emplace_back("isIsolated", "TRUE");
  return _place("/sapi/v1/margin/order/oco", p);
}

// ---------------------------------------------------------------- open orders

Json BinanceMarginClient::open_orders(const std::string& symbol, bool is_isolated) {
  // `isIsolated` is always sent, as TRUE or FALSE, unlike the bulk cancel below, which adds it
  // only when TRUE.
  return _signed("GET", kOpenOrdersPath, {{"symbol", symbol}, {"isIsolated", isolated_text(is_isolated)}});
}

void BinanceMarginClient::cancel_open_orders(const std::string& symbol, bool is_isolated) {
  QueryParams bulk{{"symbol", symbol}};
  if (is_isolated) bulk.emplace_back("isIsolated", "TRUE");
  // Any failure of the bulk DELETE, including an Unknown outcome, leads to the fallback. A success
  // returns without listing.
  try {
    (void)_signed("DELETE", kOpenOrdersPath, bulk);
    return;
  } catch (...) {
    // Fall back to cancelling order by order below.
  }
  try {
    // A failure to list, or a malformed list, ends the fallback silently; each order's DELETE is
    // independent of the others.
    for (const std::string& id : order_ids_of(open_orders(symbol, is_isolated))) {
      try {
        (void)_signed("DELETE", kOrderPath,
                      {{"symbol", symbol}, {"orderId", id}, {"isIsolated", isolated_text(is_isolated)}});
      } catch (...) {
        // This order stays; the next one is still tried.
      }
    }
  } catch (...) {
    // The caller learns what is left from its own later reads.
  }
}

std::vector<std::string> order_ids_of(const Json& orders) {
  std::vector<std::string> ids;
  if (!orders.is_array()) return ids;
  for (const Json& order : orders) {
    // Stops at the first non-map entry, keeping earlier ids; an entry without a truthy `orderId`
    // is skipped, and later entries are still read.
    if (!order.is_object()) break;
    if (!order.contains("orderId") || !py_truthy(order["orderId"])) continue;
    // `id_text` keeps the id's digits exactly as received, whatever JSON number or text type
    // carried it.
    ids.push_back(id_text(order["orderId"]));
  }
  return ids;
}

}  // namespace korvex
