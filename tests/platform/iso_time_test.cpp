/*
 * Tests the ISO 8601 reader and writer, and the conversions from epoch seconds and milliseconds to
 * WallTime. parse_iso_datetime returns a UTC instant together with the offset it was written with,
 * and iso_text writes such a pair back. The tests check both directions, and that writing what was
 * read reproduces the text. The epoch conversions give no value outside years 1 to 9999.
 */
#include "platform/iso_time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvex {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The instant is the written time minus the offset, so 12:00 at +02:00 and 06:30 at -03:30 are
// both 10:00 UTC. A three-digit fraction is scaled to microseconds (.123 gives 123000). Offsets
// may carry seconds and microseconds, and the last case shows an instant may even fall 30 minutes
// before utc_time(1, 1, 1).
TEST(ParseIsoDatetime, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    WallTime instant;
    microseconds offset;
  };
  const Case cases[] = {
      {"2024-05-01", utc_time(2024, 5, 1), microseconds(0)},
      {"2024-05-01T10", utc_time(2024, 5, 1, 10), microseconds(0)},
      {"2024-05-01 10:30", utc_time(2024, 5, 1, 10, 30), microseconds(0)},
      {"2024-05-01T10:00:00", utc_time(2024, 5, 1, 10), microseconds(0)},
      {"2024-05-01T10:00:00.123", utc_time(2024, 5, 1, 10, 0, 0, 123000), microseconds(0)},
      {"2024-05-01T10:00:00.123456", utc_time(2024, 5, 1, 10, 0, 0, 123456), microseconds(0)},
      {"2024-05-01T10:00:00+00:00", utc_time(2024, 5, 1, 10), microseconds(0)},
      {"2024-05-01T12:00:00+02:00", utc_time(2024, 5, 1, 10), hours(2)},
      {"2024-05-01T06:30-03:30", utc_time(2024, 5, 1, 10), -(hours(3) + minutes(30))},
      {"2024-05-01T10:00:15+00:00:15", utc_time(2024, 5, 1, 10), seconds(15)},
      {"2024-05-01T10:00:00-00:00:00.500000", utc_time(2024, 5, 1, 10, 0, 0, 500000), -microseconds(500000)},
      {"2024-05-01\xC3\xA9" "10:00", utc_time(2024, 5, 1, 10), microseconds(0)},  // any one character separates
      {"2024-02-29T23:59:59", utc_time(2024, 2, 29, 23, 59, 59), microseconds(0)},
      {"0001-01-01T00:30+01:00", utc_time(1, 1, 1) - minutes(30), hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_iso_datetime(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->instant, c.instant);
    EXPECT_EQ(parsed->offset, c.offset);
  }
}

// Refused are Z suffixes, and fractions of one, two or seven digits. Also refused are offsets
// without a colon or without minutes, an offset of 24 hours, and partial hour or minute fields.
// Hour 24, minute or second 60, days the month lacks, year 0, unpadded or short fields, bare epoch
// numbers and surrounding blanks are refused too. The last case has a three-digit fraction in the
// offset.
TEST(ParseIsoDatetime, RefusesEverythingElse) {
  for (const char* text : {"", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00z", "2024-05-01T10:00:00.1",
                           "2024-05-01T10:00:00.12", "2024-05-01T10:00:00.1234567", "2024-05-01T10:00:00+0200",
                           "2024-05-01T10:00:00+02", "2024-05-01T10:00:00+24:00", "2024-05-01T", "2024-05-01T1",
                           "2024-05-01T10:0", "2024-05-01T24:00", "2024-05-01T10:60", "2024-05-01T10:00:60",
                           "2024-02-30", "2023-02-29", "0000-12-31", "2024-5-1", "24-05-01", "20240501",
                           "1700000000.5", "1700000000", " 2024-05-01", "2024-05-01T10:00:00 ",
                           "2024-05-01T10:00:00.123+02:00:00.123"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_iso_datetime(text).has_value());
  }
}

// Local time is the instant plus the offset: with an offset of minus 11.000005 s, 10:00:00 UTC is
// written 09:59:48.999995. Microseconds appear, as six digits, only when nonzero, and offset
// seconds only when present.
TEST(IsoText, WritesMicrosecondsOnlyWhenPresentAndKeepsTheOffset) {
  EXPECT_EQ(iso_text_utc(utc_time(2023, 11, 14, 22, 13, 20)), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(iso_text_utc(utc_time(2023, 11, 14, 22, 13, 20, 123000)), "2023-11-14T22:13:20.123000+00:00");
  EXPECT_EQ(iso_text(ZonedTime{utc_time(2024, 5, 1, 10), hours(2)}), "2024-05-01T12:00:00+02:00");
  EXPECT_EQ(iso_text(ZonedTime{utc_time(2024, 5, 1, 1), -(hours(3) + minutes(30))}), "2024-04-30T21:30:00-03:30");
  EXPECT_EQ(iso_text(ZonedTime{utc_time(2024, 5, 1, 10), -(seconds(11) + microseconds(5))}),
            "2024-05-01T09:59:48.999995-00:00:11.000005");
  EXPECT_EQ(iso_text(ZonedTime{utc_time(2024, 5, 1, 10), seconds(15)}), "2024-05-01T10:00:15+00:00:15");
  EXPECT_EQ(iso_text_utc(utc_time(1, 1, 1)), "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_text_utc(utc_time(9999, 12, 31, 23, 59, 59, 999999)), "9999-12-31T23:59:59.999999+00:00");
}

// Each text is already in the writer's own form, so reading then writing must return it byte for
// byte.
TEST(IsoText, ReadsBackWhatItWrites) {
  for (const char* text : {"2024-05-01T12:00:00+02:00", "2023-11-14T22:13:20.123000+00:00",
                           "2024-05-01T12:00:00-03:30:15.500000", "1999-12-31T23:59:59.000001-11:59"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_iso_datetime(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(iso_text(*parsed), text);
  }
}

// Seconds are rounded to whole microseconds with ties to even. 0.0078125 s is 7812.5 µs and
// becomes 7812, while 0.0234375 s is 23437.5 µs and becomes 23438. -1.0078125 s is -1007812.5 µs
// and becomes -1007812, which is 992188 µs past second -2.
TEST(FromEpochSeconds, RoundsToTheMicrosecondHalfToEven) {
  const std::pair<double, WallTime> cases[] = {
      {1700000000.0, utc_time(2023, 11, 14, 22, 13, 20)},
      {1700000000123 / 1000.0, utc_time(2023, 11, 14, 22, 13, 20, 123000)},
      {0.0078125, utc_time(1970, 1, 1, 0, 0, 0, 7812)},   // 7812.5 µs: to even
      {0.0234375, utc_time(1970, 1, 1, 0, 0, 0, 23438)},  // 23437.5 µs: to even
      {-1.0078125, utc_time(1969, 12, 31, 23, 59, 58, 992188)},
      {-62135596800.0, utc_time(1, 1, 1)},
      {253402300799.0, utc_time(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& [seconds_value, expected] : cases) {
    SCOPED_TRACE(seconds_value);
    EXPECT_EQ(from_epoch_seconds(seconds_value), expected);
  }
}

// 253402300800 is the first second after year 9999 and -62135596801 the last second before year 1.
// Those, larger magnitudes, NaN and both infinities give no value.
TEST(FromEpochSeconds, RefusesTimesOutsideTheCalendar) {
  for (double s : {1e12, 253402300800.0, -62135596801.0, 1e300, -1e300, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(from_epoch_seconds(s).has_value());
  }
}

// -62135596800000 is the first millisecond of year 1 and 253402300799999 the last of year 9999.
// One step beyond either end, and the int64 extremes, give no value.
TEST(FromEpochMs, TakesTheYears1To9999AndNothingElse) {
  const std::pair<std::int64_t, std::optional<WallTime>> cases[] = {
      {1700000000123, utc_time(2023, 11, 14, 22, 13, 20, 123000)},
      {-1, utc_time(1969, 12, 31, 23, 59, 59, 999000)},
      {-62135596800000, utc_time(1, 1, 1)},
      {253402300799999, utc_time(9999, 12, 31, 23, 59, 59, 999000)},
      {-62135596800001, std::nullopt},
      {253402300800000, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& [ms, expected] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(from_epoch_ms(ms), expected);
  }
}

}  // namespace
}  // namespace korvex
