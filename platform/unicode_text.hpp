#pragma once
// Unicode-aware trimming and case mapping of UTF-8 text, with the rules of Python's
// str.strip(), str.upper() and str.lower(), for texts typed by the user or sent by the
// signal site.

#include <string>
#include <string_view>

namespace korvex {

/// Whether `cp` is white space as Python's str.isspace() sees it (tab to carriage return,
/// U+001C to U+001F, blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
/// U+202F, U+205F, U+3000).
[[nodiscard]] bool is_unicode_space(char32_t cp);

/// `text` without leading and trailing Unicode white space; nothing inside changes.
/// Bytes that are not valid UTF-8 are kept and count as no white space.
[[nodiscard]] std::string strip_unicode(std::string_view text);

/// Every letter of `text` in its upper-case form (Unicode simple case mapping, and "ß" as
/// "SS"); other characters and invalid bytes are kept. Independent of the process locale.
[[nodiscard]] std::string upper_unicode(std::string_view text);

/// Every letter of `text` in its lower-case form (Unicode simple case mapping); other
/// characters and invalid bytes are kept. Independent of the process locale.
[[nodiscard]] std::string lower_unicode(std::string_view text);

}  // namespace korvex
