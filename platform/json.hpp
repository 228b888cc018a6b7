#pragma once
// Dynamic values (settings records, signal items, exchange replies) are ordered
// JSON maps: member order is kept as received, and integers, floats and flags
// stay apart.

#include <nlohmann/json.hpp>

namespace korvex {
using Json = nlohmann::ordered_json;
}  // namespace korvex
