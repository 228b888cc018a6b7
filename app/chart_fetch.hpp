#pragma once
// The one-day chart's data: 288 five-minute candles of the pair from the exchange's
// public candle endpoint, fetched on a worker thread of its own and handed to the window
// as one ChartResult. The request is public and unsigned: no API key, no signature.

#include "binance_margin/client.hpp"
#include "platform/json.hpp"
#include "platform/queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

/// The outcome of one chart fetch: the pair it was started with, the open times of the
/// usable five-minute candles (epoch milliseconds, UTC) and their closes, of equal
/// length and in the answer's order; both lists absent after a failure.
struct ChartResult {
  std::string symbol;
  std::optional<std::vector<std::int64_t>> open_times;
  std::optional<std::vector<double>> closes;

  friend bool operator==(const ChartResult&, const ChartResult&) = default;
};

/// What the window and its chart workers share. A worker holds it by shared pointer, so
/// a fetch still running when the window goes away touches nothing that is gone.
struct ChartShared {
  /// Results waiting for the window; filled by workers, drained by the refresh.
  SyncQueue<ChartResult> queue;
  /// A fetch is in flight: set by the refresh just before it starts a worker, cleared
  /// by that worker as its very last step (after its result is on the queue).
  std::atomic<bool> fetching{false};
};

/// Bound of the candle request: the connection and each wait for data.
inline constexpr std::chrono::milliseconds CHART_FETCH_TIMEOUT{12'000};

/// The usable candles of a decoded candle list: for each element, element 0 as an
/// integer (a JSON integer; a JSON number with a fraction cut toward zero; a text
/// holding a decimal integer) and element 4 as a floating-point number (a JSON number;
/// a text holding a decimal number). An element that is no list, has fewer than five
/// entries, holds a value that does not convert or an open time outside the years 1
/// to 9999 (UTC) is left out of both lists.
/// Throws korvex::Error when `answer` is not a list.
[[nodiscard]] ChartResult parse_klines(const std::string& symbol, const Json& answer);

/// One fetch: GET <base_url>/api/v3/klines?symbol=<symbol>&interval=5m&limit=288,
/// nothing else in the request. Never throws: a transport failure, a status other
/// than 200, a body that is no JSON or no list gives the failure record; so does a
/// pause of the exchange (binance_margin/rate_limit.hpp), which sends nothing. A 429 or
/// 418 answer begins that pause, timed on `exchange.clock`.
[[nodiscard]] ChartResult fetch_chart_data(const ExchangeEndpoint& exchange, const std::string& symbol,
                                           std::chrono::milliseconds timeout = CHART_FETCH_TIMEOUT) noexcept;

/// The chart worker's whole run: fetches, puts exactly one record on `shared.queue`
/// and, in every case and last, clears `shared.fetching`.
void run_chart_worker(ChartShared& shared, const ExchangeEndpoint& exchange, const std::string& symbol,
                      std::chrono::milliseconds timeout = CHART_FETCH_TIMEOUT) noexcept;

}  // namespace korvex
