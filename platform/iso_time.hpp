#pragma once
// ISO-8601 date-time texts with a UTC offset, and epoch-second stamps, at
// microsecond resolution.

#include "platform/clock.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

/// An instant together with the UTC offset it was written in (local time is
/// `instant + offset`). Two values denote the same instant when `instant` is equal.
struct ZonedTime {
  WallTime instant;
  std::chrono::microseconds offset{0};
};

/// Reads exactly these forms: a date YYYY-MM-DD (alone: midnight); optionally one
/// separator character of any kind (one UTF-8 character) and a time HH, HH:MM,
/// HH:MM:SS, HH:MM:SS.fff or HH:MM:SS.ffffff; optionally, right after the time, an
/// offset +HH:MM or -HH:MM, possibly followed by :SS or :SS.ffffff. Without an
/// offset the time is UTC. "Z" is not read (callers that accept it replace it by
/// "+00:00" first). Returns nothing for any other text, an impossible date or
/// time, or an offset of 24 hours or more.
[[nodiscard]] std::optional<ZonedTime> parse_iso_datetime(std::string_view text);

/// YYYY-MM-DDTHH:MM:SS, ".ffffff" only when the microseconds are not zero, then the
/// offset as +HH:MM / -HH:MM (":SS" and ".ffffff" added when the offset has them),
/// for example "2023-11-14T22:13:20.123000+00:00".
[[nodiscard]] std::string iso_text(const ZonedTime& time);

/// `iso_text` of `instant` at offset +00:00.
[[nodiscard]] std::string iso_text_utc(WallTime instant);

/// The UTC time `seconds` after 1970-01-01T00:00:00Z, rounded to the nearest
/// microsecond (an exact tie to even). Nothing when `seconds` is not finite or the
/// time lies outside the years 1 to 9999.
[[nodiscard]] std::optional<WallTime> from_epoch_seconds(double seconds);

/// The UTC time `ms` milliseconds after 1970-01-01T00:00:00Z. Nothing when the time
/// lies outside the years 1 to 9999.
[[nodiscard]] std::optional<WallTime> from_epoch_ms(std::int64_t ms);

}  // namespace korvex
