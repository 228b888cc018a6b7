#pragma once
// JSON text with exact, predictable bytes, for files people and other programs read:
// a writer that lays values out one member per line in pure ASCII, and a strict
// reader that also takes NaN and the infinities. Both are locale-independent.

#include "platform/json.hpp"

#include <string>
#include <string_view>

namespace korvex {

/// The JSON text of `value`, laid out like Python's `json.dumps(value, indent=N,
/// ensure_ascii=True)`:
/// - objects and arrays: the opening bracket, a line feed, each member on its own
///   line indented by `indent` more blanks than its parent, "," ending every member
///   line but the last, then the closing bracket on its own line at the parent's
///   indentation; an empty one is "{}" or "[]"; a member is the key, ": ", the value;
///   object members stay in their order;
/// - strings: `"` and `\` escaped with a backslash; line feed, carriage return, tab,
///   backspace and form feed as \n \r \t \b \f; every other character below U+0020
///   or above U+007E as \u and four lower-case hex digits, a character above U+FFFF
///   as the \u escapes of its UTF-16 surrogate pair;
/// - integers in decimal; floats in the shortest text that reads back as the same
///   double (`py_float_repr`), NaN as NaN, the infinities as Infinity and -Infinity;
///   true, false, null.
/// No line end follows the last line. Throws korvex::Error, and writes nothing, when
/// a value has no JSON form (a binary value, a text that is not valid UTF-8).
[[nodiscard]] std::string to_json_text(const Json& value, int indent = 2);

/// Reads one JSON value from `text`, strictly:
/// - the whole text must be valid UTF-8 (no overlong forms, no surrogates);
/// - standard JSON plus the literals NaN, Infinity and -Infinity; blanks, tabs, line
///   feeds and carriage returns are allowed around the value and its parts;
/// - a byte-order mark, a raw control character (below U+0020) inside a string, a
///   lone surrogate escape, anything but white space after the value, or an empty
///   text is refused;
/// - a key repeated within one object keeps its first place and its last value;
/// - a number with a fraction or an exponent becomes a float (too large ones become
///   infinities), any other number an integer (one beyond 64 bits becomes a float);
/// - at most 512 levels of nesting.
/// Its time grows with the length of the text as `parse_json`'s does. Throws
/// korvex::Error with the offset of the fault.
[[nodiscard]] Json parse_json_text(std::string_view text);

}  // namespace korvex
