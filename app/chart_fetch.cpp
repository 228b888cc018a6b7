#include "app/chart_fetch.hpp"

#include "binance_margin/rate_limit.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/iso_time.hpp"
#include "platform/json_value.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/unicode_text.hpp"

#include <cmath>
#include <limits>

namespace korvex {
namespace {

// A decimal integer text: blanks around it, an optional sign, digits with single
// underscores between them ("1_700_000"), as Python's int() reads it.
std::optional<std::int64_t> integer_of_text(std::string_view raw) {
  const std::string text = strip_unicode(raw);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  char previous = '\0';
  for (char c : s) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (kLimit + 1 - digit) / 10) return std::nullopt;
      magnitude = magnitude * 10 + digit;
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  if (!negative) {
    if (magnitude > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kLimit + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> open_time_of(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // 2^63 as a double is the first value beyond the range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return integer_of_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

ChartResult parse_klines(const std::string& symbol, const Json& answer) {
  if (!answer.is_array()) throw Error("the candle answer is not a list");
  ChartResult result{symbol, std::vector<std::int64_t>{}, std::vector<double>{}};
  for (const Json& candle : answer) {
    if (!candle.is_array() || candle.size() < 5) continue;
    const auto open_time = open_time_of(candle[0]);
    const auto close = decimal_of(candle[4]);
    if (!open_time || !close) continue;
    if (!from_epoch_ms(*open_time)) continue;  // a time the clock cannot represent
    result.open_times->push_back(*open_time);
    result.closes->push_back(*close);
  }
  return result;
}

ChartResult fetch_chart_data(const ExchangeEndpoint& exchange, const std::string& symbol,
                             std::chrono::milliseconds timeout) noexcept {
  try {
    http::Request request;
    request.method = "GET";
    request.url = exchange.base_url + "/api/v3/klines?" +
                  form_query({{"symbol", symbol}, {"interval", "5m"}, {"limit", "288"}});
    request.timeout = timeout;
    request.ca_file = exchange.ca_file;
    // The pause the exchange may ask for holds for the chart too; the chart has no
    // log: the next client call that meets the pause writes its line.
    const http::Response response =
        exchange_pause::perform(request, exchange.clock != nullptr ? *exchange.clock : system_clock(), {});
    http::raise_unless_ok(response, request.url);
    return parse_klines(symbol, parse_json(response.body));
  } catch (...) {
    try {
      return ChartResult{symbol, std::nullopt, std::nullopt};
    } catch (...) {
      return ChartResult{};
    }
  }
}

void run_chart_worker(ChartShared& shared, const ExchangeEndpoint& exchange, const std::string& symbol,
                      std::chrono::milliseconds timeout) noexcept {
  try {
    shared.queue.put(fetch_chart_data(exchange, symbol, timeout));
  } catch (...) {
    // Out of memory for the record: the window simply gets none this time.
  }
  shared.fetching.store(false);
}

}  // namespace korvex
