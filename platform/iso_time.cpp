/*
 * Parses and writes ISO-8601 date-times and turns epoch stamps into WallTime, all in microseconds.
 * parse_iso_datetime reads fixed-width fields with digits and passes the time and the offset to
 * parse_time. It then builds the local wall time from the date and subtracts the offset to get the
 * instant. iso_text adds the offset back before formatting. The epoch converters check the result
 * against kMinMicros and kMaxMicros.
 */
#include "platform/iso_time.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace korvex {

namespace {

using std::chrono::microseconds;

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999999Z, in microseconds since the epoch.
constexpr std::int64_t kMinMicros = -62135596800LL * 1000000LL;
// These bounds are checked by from_epoch_seconds and from_epoch_ms.
constexpr std::int64_t kMaxMicros = 253402300799LL * 1000000LL + 999999LL;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Reads exactly `n` digits at `pos`, moving `pos` past them.
std::optional<int> digits(std::string_view text, size_t& pos, size_t n) {
  // On any failure pos is left where it was, because it only moves once all n digits are read.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

/// Length in bytes of the UTF-8 character that starts with `lead`.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte counts as one byte, so even a broken separator advances pos.
  return 1;
}

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0, micro = 0;
};

/// HH[:MM[:SS[.fff|.ffffff]]] filling the whole of `text`.
std::optional<TimeOfDay> parse_time(std::string_view text) {
  TimeOfDay t;
  size_t pos = 0;
  const auto hour = digits(text, pos, 2);
  if (!hour) return std::nullopt;
  t.hour = *hour;
  // Each further field needs its separator; text that ends after the hour leaves minutes and
  // seconds at zero.
  if (pos < text.size()) {
    if (text[pos++] != ':') return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute) return std::nullopt;
    t.minute = *minute;
    if (pos < text.size()) {
      if (text[pos++] != ':') return std::nullopt;
      const auto second = digits(text, pos, 2);
      if (!second) return std::nullopt;
      t.second = *second;
      if (pos < text.size()) {
        if (text[pos++] != '.') return std::nullopt;
        const size_t n = text.size() - pos;
        // The fraction must fill the rest of the text. Three digits are milliseconds: ".123"
        // becomes 123000 microseconds.
        if (n != 3 && n != 6) return std::nullopt;
        const auto fraction = digits(text, pos, n);
        if (!fraction) return std::nullopt;
        t.micro = n == 3 ? *fraction * 1000 : *fraction;
      }
    }
  }
  // The ranges are checked only after the whole text is read, so a leap second (60) is refused.
  // For an offset, this caps it below 24 hours.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

/// At least two digits.
std::string two(long v) {
  std::string text = std::to_string(v);
  return text.size() < 2 ? std::string(2 - text.size(), '0') + text : text;
}

}  // namespace

std::optional<ZonedTime> parse_iso_datetime(std::string_view text) {
  size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Year 0 is refused. date.ok() catches impossible days such as 2023-02-29 or 04-31.
  if (*year < 1 || !date.ok()) return std::nullopt;

  TimeOfDay time;
  microseconds offset{0};
  if (pos < text.size()) {
    // The separator is skipped whatever it is: "T", a space or a multibyte character.
    pos += utf8_length(static_cast<unsigned char>(text[pos]));  // the separator
    if (pos >= text.size()) return std::nullopt;
    std::string_view rest = text.substr(pos);
    // The first '+' or '-' after the separator starts the offset; a time cannot contain either.
    const size_t sign_at = rest.find_first_of("+-");
    const auto parsed_time = parse_time(rest.substr(0, sign_at));
    if (!parsed_time) return std::nullopt;
    time = *parsed_time;
    if (sign_at != std::string_view::npos) {
      const std::string_view zone = rest.substr(sign_at + 1);
      // +HH:MM, +HH:MM:SS or +HH:MM:SS.ffffff
      if (zone.size() != 5 && zone.size() != 8 && zone.size() != 15) return std::nullopt;
      const auto zone_time = parse_time(zone);
      if (!zone_time) return std::nullopt;
      const microseconds magnitude = std::chrono::hours(zone_time->hour) +
                                     std::chrono::minutes(zone_time->minute) +
                                     std::chrono::seconds(zone_time->second) + microseconds(zone_time->micro);
      offset = rest[sign_at] == '-' ? -magnitude : magnitude;
    }
  }
  const WallTime local = WallTime(std::chrono::sys_days(date)) + std::chrono::hours(time.hour) +
                         std::chrono::minutes(time.minute) + std::chrono::seconds(time.second) +
                         microseconds(time.micro);
  // With "10:00+02:00", the local time is 10:00 and the instant is 08:00 UTC.
  return ZonedTime{local - offset, offset};
}

std::string iso_text(const ZonedTime& time) {
  using namespace std::chrono;
  const WallTime local = time.instant + time.offset;
  // floor, not truncation, so an instant before 1970 falls on the right day and in_day stays
  // between zero and one day.
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const microseconds in_day = local - day;
  const long long total_us = in_day.count();
  const long long secs = total_us / 1000000;
  const long long micro = total_us % 1000000;

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), secs / 3600, secs / 60 % 60,
                secs % 60);
  std::string out = buf;
  if (micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", micro);
    out += buf;
  }
  const long long offset_us = time.offset.count();
  // The sign is written apart from the magnitude, so an offset of -5400 seconds prints as
  // "-01:30".
  const long long magnitude = offset_us < 0 ? -offset_us : offset_us;
  const long long offset_secs = magnitude / 1000000;
  const long long offset_micro = magnitude % 1000000;
  out += offset_us < 0 ? '-' : '+';
  out += two(static_cast<long>(offset_secs / 3600)) + ":" + two(static_cast<long>(offset_secs / 60 % 60));
  // Seconds appear only when the offset has seconds or microseconds, so ":00" is written before a
  // bare fraction.
  if (offset_secs % 60 != 0 || offset_micro != 0) out += ":" + two(static_cast<long>(offset_secs % 60));
  if (offset_micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", offset_micro);
    out += buf;
  }
  return out;
}

std::string iso_text_utc(WallTime instant) { return iso_text(ZonedTime{instant, microseconds{0}}); }

std::optional<WallTime> from_epoch_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double whole = 0.0;
  const double fraction = std::modf(seconds, &whole);
  // Round the fraction's microseconds half to even, as a calendar library would.
  const double scaled = fraction * 1e6;
  double micro = std::round(scaled);
  // Only an exact tie is moved to the even neighbour: a scaled 2.5 becomes 2 and 3.5 becomes 4.
  if (std::fabs(scaled - micro) == 0.5) micro = 2.0 * std::round(scaled / 2.0);
  // This coarse check keeps the cast to int64 from overflowing; the exact bounds are applied to
  // total.
  if (whole < -62135596801.0 || whole > 253402300800.0) return std::nullopt;
  // For negative input, modf gives a negative fraction: -1.5 gives whole -1 and micro -500000, so
  // total is -1500000.
  const std::int64_t total = static_cast<std::int64_t>(whole) * 1000000 + static_cast<std::int64_t>(micro);
  if (total < kMinMicros || total > kMaxMicros) return std::nullopt;
  return WallTime(microseconds(total));
}

std::optional<WallTime> from_epoch_ms(std::int64_t ms) {
  // Range first, so that the scaling to microseconds cannot overflow.
  if (ms < kMinMicros / 1000 || ms > kMaxMicros / 1000) return std::nullopt;
  return WallTime(microseconds(ms * 1000));
}

}  // namespace korvex
