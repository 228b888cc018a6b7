#pragma once
// Python-style views of dynamic values: the text form (`str()`) and the truth
// value. Signal items and settings records follow these rules where their texts
// reach log lines or decide a comparison.

#include "platform/json.hpp"

#include <optional>
#include <string>

namespace korvex {

/// The text form of a value: a text is itself; an integer its decimal digits; a
/// floating-point number the shortest text that reads back to it (`py_float_repr`:
/// "1700000000.0", "1e+16", "1.5e-05"); true/false "True"/"False"; null "None".
/// A list or a map is written as Python writes them: ['a', 1, None], {'k': True}.
[[nodiscard]] std::string py_str(const Json& value);

/// False for null, false, numeric zero and an empty text, list or map; true otherwise.
[[nodiscard]] bool py_truthy(const Json& value);

/// A JSON number as a double, or a text read as a decimal number (`parse_decimal`);
/// nothing for anything else, flags included.
[[nodiscard]] std::optional<double> decimal_of(const Json& value);

}  // namespace korvex
