#pragma once
// The stamp of a signal item: the value that tells one published signal from the
// next. The feed compares stamps and never parses them.

#include "platform/json.hpp"

#include <optional>

namespace korvex {

/// The value under "at", else "timestamp_utc", else "ts", taking a key only when its
/// value is truthy (a missing key, null, false, zero, "", [] and {} pass on to the
/// next key). Nothing when none qualifies or `item` is not an object.
[[nodiscard]] std::optional<Json> signal_stamp(const Json& item);

}  // namespace korvex
