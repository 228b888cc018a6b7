// The chart's candle answer: the usable candles, and each open time as the chart's
// local date and time. A candle the clock cannot show may be refused, not misread.

#include "app/chart.hpp"
#include "app/chart_fetch.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  ChartResult result;
  try {
    result = parse_klines("BTCUSDC", parse_json(fuzz::text_of(data, size)));
  } catch (const Error&) {
    return 0;  // the chart shows "NO DATA"
  }
  FUZZ_CHECK(result.open_times && result.closes && result.open_times->size() == result.closes->size(),
             "the two lists differ");
  constexpr std::int64_t kDayMs = 86'400'000;  // more than any zone's offset from UTC
  for (const std::int64_t ms : *result.open_times) {
    try {
      const std::int64_t local_ms = chart::local_from_epoch_ms(ms).time_since_epoch().count();
      const __int128 shift = static_cast<__int128>(local_ms) - ms;
      FUZZ_CHECK(shift <= kDayMs && shift >= -kDayMs, std::to_string(ms) + " shown as " + std::to_string(local_ms));
    } catch (const Error&) {
    }
  }
  return 0;
}
