#pragma once
// The signed REST client of the exchange's spot and margin interface.
//
// One client object serves one unit of work on one thread. The clock offset to the
// exchange is process-wide and outlives every client (see `exchange_clock`); a pair's
// filters outlive a client when its maker hands every client one `PairFiltersCache`.
// Every failure of a call reaches the caller as korvex::Error; the client logs only
// its two clock-synchronisation lines and the begin and end of a pause the exchange
// asks for (429, 418: see binance_margin/rate_limit.hpp). During such a pause every
// call fails at once, without a request, with RequestOutcome::Refused.

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log_callback.hpp"
#include "platform/text.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

/// The exchange's REST origin, fixed at build time.
extern const char* const BASE_URL;

/// Map from a filter's `filterType` to the whole filter object, for one pair.
using ExchangeFilters = Json;

/// How long a pair's filters, once read, are used before the pair is read again.
inline constexpr std::chrono::minutes FILTERS_MAX_AGE{10};

/// The exchange filters of pairs, each with the time it was read, for the clients
/// that share it. Not locked: one thread at a time uses it and every client it is
/// handed to (the engine's worker).
class PairFiltersCache {
 public:
  /// The pair's filters when they were read less than `FILTERS_MAX_AGE` before `now`;
  /// nothing when they were never read, are older, or were read after `now` (the
  /// wall clock set back: their age is not known).
  [[nodiscard]] std::optional<ExchangeFilters> fresh(const std::string& symbol, WallTime now) const;
  /// Keeps `filters` as the pair's, read at `read_at`, in place of any earlier entry.
  void store(const std::string& symbol, ExchangeFilters filters, WallTime read_at);
  /// Drops the pair's entry, if any: the next reader asks the exchange.
  void forget(const std::string& symbol);

 private:
  struct Entry {
    ExchangeFilters filters;
    WallTime read_at;
  };
  std::map<std::string, Entry> _entries;
};

/// Where a client sends its requests. Only tests change the defaults.
struct ExchangeEndpoint {
  std::string base_url = BASE_URL;
  std::string ca_file;  ///< trusted CA bundle; empty: the system's
  Clock* clock = &system_clock();
};

/// The process-wide clock state shared by every client.
namespace exchange_clock {
/// Exchange clock minus local clock, in milliseconds, from the last success.
extern std::atomic<std::int64_t> GLOBAL_TIME_OFFSET_MS;
/// Local time (epoch seconds) at which the last successful synchronisation began; 0.0: never.
extern std::atomic<double> GLOBAL_TIME_SYNC_AT;
/// Start time of the synchronisation that wrote the last success line.
extern std::atomic<double> GLOBAL_TIME_SYNC_LOG_AT;
/// Back to the never-synchronised state, with no pause of the exchange in force
/// either (`exchange_pause::reset`): every test fixture starts from here.
void reset();
}  // namespace exchange_clock

/// The readers of the exchange's replies, apart from the transport. Each throws
/// korvex::Error for a reply it cannot use, with a text that says what is wrong.
/// The decoded body of an answer, nesting limited like every other outside input,
/// with none of `secrets` in any of its texts and keys nor in the error text
/// (`parse_json`): the client passes its key and secret, so no reader of the reply can
/// quote either. Throws for a body that is not JSON.
[[nodiscard]] Json parse_reply(const std::string& body, const std::vector<std::string>& secrets = {});
/// `serverTime` of the time reply: a whole number of milliseconds from 0 to 2^53.
[[nodiscard]] std::int64_t server_time_of(const Json& reply);
/// `price` of the ticker reply, a number or a decimal text.
[[nodiscard]] double ticker_price_of(const Json& reply);
/// The filters of the first entry of `symbols` in the exchange-information reply.
[[nodiscard]] ExchangeFilters exchange_filters_of(const Json& reply, const std::string& symbol);
/// `amount` of the borrow-limit reply: missing, null, zero or empty is 0.
[[nodiscard]] double max_borrowable_of(const Json& reply);
/// The `orderId` texts of an open-orders list, in order, up to the first entry that
/// is not a map; entries without an id are skipped. Never throws.
[[nodiscard]] std::vector<std::string> order_ids_of(const Json& orders);

class BinanceMarginClient {
 public:
  /// `filters_cache` is shared with the other clients that the caller makes (from the
  /// same thread); none: a cache of this client's own, so a new client reads a pair anew.
  BinanceMarginClient(std::string api_key, std::string api_secret, LogCallback log_cb,
                      ExchangeEndpoint endpoint = {}, std::shared_ptr<PairFiltersCache> filters_cache = nullptr);

  std::string api_key;
  std::string api_secret;

  // ---- transport and clock ----
  /// Brings the clock offset up to date; asks the exchange only when the last
  /// process-wide success is 300 s old or older (or `force`). Never fails. During a
  /// pause of the exchange it asks nothing, writes no failure line and keeps the offset.
  void sync_time(bool force = false);
  [[nodiscard]] http::Headers _headers() const;
  [[nodiscard]] std::int64_t _server_time();
  /// Local wall clock in milliseconds plus the offset.
  [[nodiscard]] std::int64_t _ts() const;
  /// "<encoded query>&signature=<64 hex digits>".
  [[nodiscard]] std::string _sign(const QueryParams& params) const;
  /// Signed call; returns the decoded body of a 200 answer. An answer carrying the
  /// exchange's error -1021 (time stamp outside the receive window) fails like any
  /// other, and marks the process-wide synchronisation stale so that the next
  /// signed call asks the exchange's clock first.
  /// The error's `outcome()` tells what the request did: `Refused` for the exchange's
  /// error object with a 4xx status (except -1006 and -1007, whose execution the
  /// exchange itself calls unknown); `Unknown` for any other answer than 200, a
  /// transport failure, or an unreadable 200 answer to a POST or DELETE; `Refused`
  /// also for a call during a pause of the exchange, which sends nothing.
  Json _signed(const std::string& method, const std::string& path, const QueryParams& params);

  // ---- market data ----
  // Public GETs, like `_server_time`: an answer with a status other than 200 fails
  // with the status, its reason phrase and the URL, whatever its body holds; during a
  // pause of the exchange, at once and without a request (RequestOutcome::Refused).
  [[nodiscard]] double ticker_price(const std::string& symbol);
  /// The pair's filters from the cache while younger than `FILTERS_MAX_AGE` by the
  /// endpoint's clock, else read from the exchange and kept; a failed read keeps nothing.
  [[nodiscard]] ExchangeFilters exchange_filters(const std::string& symbol);
  [[nodiscard]] Json klines_1d(const std::string& symbol, const std::string& interval = "5m", double limit = 288);

  // ---- account, borrowing and repaying ----
  [[nodiscard]] Json margin_account_cross();
  [[nodiscard]] Json margin_account_isolated(const std::string& symbol);
  [[nodiscard]] double max_borrowable(const std::string& asset, const std::string& symbol, bool is_isolated);
  /// `amount` is a JSON number or a text holding a decimal number.
  Json borrow_repay(const std::string& asset, const Json& amount, const std::string& action, bool is_isolated,
                    const std::string& symbol);

  // ---- orders ----
  // An order the exchange refuses for one of the pair's filters ("Filter failure")
  // drops the pair's cached filters, so that the next `exchange_filters` reads them
  // anew; the error reaches the caller unchanged.
  [[nodiscard]] static std::string _side_effect_open(bool auto_borrow, bool auto_repay);
  [[nodiscard]] static std::string _side_effect_close(bool auto_repay);
  Json market_buy_quote(const std::string& symbol, double quote_qty, bool is_isolated, bool auto_borrow,
                        bool auto_repay);
  Json market_buy_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow, bool auto_repay);
  Json market_sell_qty(const std::string& symbol, double qty, bool is_isolated, bool auto_borrow, bool auto_repay);
  Json close_long_sell(const std::string& symbol, double qty, bool is_isolated, bool auto_repay);
  Json close_short_buy(const std::string& symbol, double qty, bool is_isolated, bool auto_repay);
  Json place_tp_limit(const std::string& symbol, const std::string& side, double qty, double price, bool is_isolated,
                      bool auto_repay);
  Json place_sl_stop(const std::string& symbol, const std::string& side, double qty, double stop_price,
                     bool is_isolated, bool auto_repay);
  Json place_sl_stop_limit(const std::string& symbol, const std::string& side, double qty, double sl_price,
                           bool is_isolated, bool auto_repay);
  Json place_tp_take_profit_limit(const std::string& symbol, const std::string& side, double qty, double tp_price,
                                  bool is_isolated, bool auto_repay);
  Json place_oco_sl_tp(const std::string& symbol, const std::string& side, double qty, double tp_price,
                       double sl_stop_price, double sl_limit_price, bool is_isolated, bool auto_repay);

  // ---- open orders ----
  [[nodiscard]] Json open_orders(const std::string& symbol, bool is_isolated);
  /// Cancels every open order of the pair as far as the exchange lets it; never fails.
  void cancel_open_orders(const std::string& symbol, bool is_isolated);

 private:
  LogCallback _log;
  std::int64_t _time_offset_ms;
  ExchangeEndpoint _endpoint;
  std::shared_ptr<PairFiltersCache> _filters_cache;

  /// The credentials as error texts must never quote them (too short ones aside,
  /// which would blank out ordinary words).
  [[nodiscard]] std::vector<std::string> _secrets() const;
  Json _public_get(const std::string& path, const QueryParams& params, std::chrono::milliseconds timeout);
  Json _order(const QueryParams& params);
  /// Every order placement goes out here: a signed POST to `path`, and the pair's
  /// filters dropped when the exchange refuses it for a filter.
  Json _place(const std::string& path, const QueryParams& params);
};

}  // namespace korvex
