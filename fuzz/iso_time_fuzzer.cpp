// ISO-8601 date-times and epoch-second stamps. A time read from a text, written
// again with `iso_text`, reads back to the same instant and offset, and the text is
// a fixed point; an epoch stamp written as text reads back to the same instant.

#include "fuzz/fuzz_support.hpp"
#include "platform/iso_time.hpp"

#include <chrono>
#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string_view text = fuzz::text_of(data, size);
  if (const auto read = parse_iso_datetime(text)) {
    const std::string written = iso_text(*read);
    const auto again = parse_iso_datetime(written);
    FUZZ_CHECK(again.has_value(), written);
    FUZZ_CHECK(again->instant == read->instant && again->offset == read->offset, written);
    FUZZ_CHECK(iso_text(*again) == written, written);
  }

  const double seconds = fuzz::double_of(data, size);
  if (const auto instant = from_epoch_seconds(seconds)) {
    const double back = std::chrono::duration<double>(instant->time_since_epoch()).count();
    // Rounded to the microsecond, give or take the rounding of the double itself.
    const double tolerance = 0.5e-6 + std::fabs(seconds) * 4e-16;
    FUZZ_CHECK(std::fabs(back - seconds) <= tolerance, iso_text_utc(*instant));
    const std::string written = iso_text_utc(*instant);
    const auto again = parse_iso_datetime(written);
    FUZZ_CHECK(again && again->instant == *instant && again->offset.count() == 0, written);
  }
  return 0;
}
