/*
 * Reads a signal item, which is a JSON map, for its signal text, its raw stamp and the pair it
 * names, and turns a stamp into a time. Exact member names are tried before a case-insensitive
 * scan of the keys. `stamp_time` first tries to read the stamp as numeric seconds, then as ISO
 * text, and otherwise falls back to `now`.
 */
#include "trader_engine/intake.hpp"

#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace korvex {

namespace {

// The order of the keys is their priority in `stamp_of`.
constexpr std::array<std::string_view, 4> kStampKeys = {"at", "timestamp_utc", "ts", "timestamp"};

/// The member `key` of `item`, or nullptr.
const Json* member(const Json& item, std::string_view key) {
  const auto it = item.find(std::string(key));
  return it == item.end() ? nullptr : &*it;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> stamp_seconds(const Json& at_s) {
  // Booleans are tested before numbers, so true becomes one second after the epoch.
  if (at_s.is_boolean()) return at_s.get<bool>() ? 1.0 : 0.0;
  if (at_s.is_number()) return at_s.get<double>();
  const std::string trimmed = strip_unicode(py_str(at_s));
  // Only a plain digit text counts as seconds. "1.5" or "-5" fall through to ISO parsing and then
  // to the fallback.
  if (all_digits(trimmed)) return parse_decimal(trimmed);
  return std::nullopt;
}

}  // namespace

std::string signal_of(const Json& item) {
  const Json* value = member(item, "signal");
  if (value == nullptr || value->is_null()) {
    // The pointer is reset because it may point at a null exact member. If the scan finds only
    // that same null again, the result is "hold".
    value = nullptr;
    for (const auto& [key, v] : item.items()) {
      if (ascii_lower(key) == "signal") {
        value = &v;
        break;
      }
    }
  }
  if (value == nullptr || value->is_null()) return "hold";
  return strip_unicode(lower_unicode(py_str(*value)));
}

Json stamp_of(const Json& item) {
  for (std::string_view key : kStampKeys) {
    const Json* value = member(item, key);
    if (value != nullptr && py_truthy(*value)) return *value;
  }
  for (const auto& [key, v] : item.items()) {
    const std::string lowered = ascii_lower(key);
    // Unlike the exact keys above, a matching key found in this scan is returned even when its
    // value is empty or false.
    if (std::find(kStampKeys.begin(), kStampKeys.end(), lowered) != kStampKeys.end()) return v;
  }
  return Json("");
}

std::optional<Json> pair_member_of(const Json& item) {
  for (std::string_view key : {"pair", "symbol"}) {
    const Json* value = member(item, key);
    if (value != nullptr && py_truthy(*value)) return *value;
  }
  return std::nullopt;
}

ZonedTime stamp_time(const Json& at_s, WallTime now) {
  const ZonedTime fallback{now, std::chrono::microseconds(0)};
  if (const auto seconds = stamp_seconds(at_s)) {
    double s = *seconds;
    // For example, 1.7e12 is read as milliseconds and becomes 1.7e9 seconds.
    if (s > 1e12) s /= 1000.0;  // milliseconds
    const auto instant = from_epoch_seconds(s);
    return instant ? ZonedTime{*instant, std::chrono::microseconds(0)} : fallback;
  }
  // Every uppercase "Z" is replaced, not just a trailing one.
  const std::string text = replace_all(strip_unicode(py_str(at_s)), "Z", "+00:00");
  const auto parsed = parse_iso_datetime(text);
  return parsed ? *parsed : fallback;
}

}  // namespace korvex
