// The answer that may ask the process to pause: its status, Retry-After value and body
// give the pause's end. The input is "<three status digits><Retry-After>\n<body>".
// Whatever they hold, a 429 or 418 gives an end after now and at most
// MAX_EXCHANGE_PAUSE later, and any other status none, at every time of the clock's
// range; a Retry-After of whole seconds within the cap gives exactly now plus those.

#include "binance_margin/rate_limit.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/iso_time.hpp"
#include "platform/text.hpp"

#include <chrono>

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  std::string_view text = fuzz::text_of(data, size);
  long status = 0;
  if (text.size() >= 3 && all_digits(text.substr(0, 3))) {
    status = std::stol(std::string(text.substr(0, 3)));
    text.remove_prefix(3);
  }
  const std::size_t newline = text.find('\n');
  const std::string_view retry_after = text.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  const bool pausing = status == 429 || status == 418;

  // Whole seconds of a plain delta-seconds value, when they lie within the cap.
  const std::string_view trimmed = trim_ascii(retry_after);
  std::optional<std::chrono::seconds> delta;
  if (all_digits(trimmed) && trimmed.size() <= 9) {
    const std::chrono::seconds n(std::stol(std::string(trimmed)));
    if (n.count() > 0 && n <= MAX_EXCHANGE_PAUSE) delta = n;
  }

  for (const WallTime now : {utc_time(1, 1, 1), utc_time(1970, 1, 1), utc_time(2026, 3, 2, 12, 4, 0, 250'000),
                             utc_time(9999, 12, 31, 23, 59, 59, 999'999)}) {
    const std::optional<WallTime> end = pause_end_of(status, retry_after, body, now);
    FUZZ_CHECK(end.has_value() == pausing, std::to_string(status));
    if (!end) continue;
    FUZZ_CHECK(*end > now && *end <= now + MAX_EXCHANGE_PAUSE, iso_text_utc(now) + " -> " + iso_text_utc(*end));
    if (delta) FUZZ_CHECK(*end == now + *delta, iso_text_utc(now) + " -> " + iso_text_utc(*end));
  }
  return 0;
}
