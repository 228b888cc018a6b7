#pragma once
// Strict UTF-8 decoding and encoding of single code points.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

/// Decodes the UTF-8 sequence that starts at `text[pos]`, strictly (shortest form
/// only, no surrogates, nothing above U+10FFFF). Returns the code point and moves
/// `pos` past it, or nothing (and leaves `pos`) for an invalid sequence.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 form of `cp` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace korvex
