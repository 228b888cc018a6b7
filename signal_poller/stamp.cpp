/*
 * Returns the first truthy value under one of three stamp keys of an object item, unchanged, for
 * the feed to compare.
 */
#include "signal_poller/stamp.hpp"

#include "platform/py_value.hpp"

namespace korvex {

std::optional<Json> signal_stamp(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  for (const char* key : {"at", "timestamp_utc", "ts"}) {
    const auto it = item.find(key);
    if (it != item.end() && py_truthy(*it)) return *it;
  }
  return std::nullopt;
}

}  // namespace korvex
