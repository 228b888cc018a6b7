#pragma once
// What signal intake reads of one signal item: the signal, the raw stamp, the pair
// named by the item, and the stamp as a point in time. Pure functions of the item.

#include "platform/clock.hpp"
#include "platform/iso_time.hpp"
#include "platform/json.hpp"

#include <optional>
#include <string>

namespace korvex {

/// The signal, lower-cased and trimmed: the member `signal`, else (when that is
/// missing or null) the first member whose name lower-cased is "signal". A missing
/// or null value is "hold"; the empty text stays empty. `item` must be a map.
[[nodiscard]] std::string signal_of(const Json& item);

/// The raw stamp: the first non-empty of the members `at`, `timestamp_utc`, `ts`,
/// `timestamp`; else the value (empty or not) of the first member whose name
/// lower-cased is one of those four; else the empty text. `item` must be a map.
[[nodiscard]] Json stamp_of(const Json& item);

/// The first non-empty of the members `pair` and `symbol` (exact names), or nothing.
[[nodiscard]] std::optional<Json> pair_member_of(const Json& item);

/// The stamp as a time: a number (true/false count as 1/0) or a digit text is epoch
/// seconds, milliseconds when above 1e12; other texts are ISO-8601 date-times with
/// "Z" for UTC (see parse_iso_datetime); a stamp that cannot be read gives `now`
/// at UTC.
[[nodiscard]] ZonedTime stamp_time(const Json& at_s, WallTime now);

}  // namespace korvex
