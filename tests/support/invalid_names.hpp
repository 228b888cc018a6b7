#pragma once
// Names under the reserved top-level domain "invalid" never resolve. A test program
// that links support/invalid_names.cpp answers their look-ups itself, at once and
// without asking any name server, so that a test can aim at such a host without a
// packet leaving the machine. Every other name goes to the C library as usual.

#include <string_view>

namespace korvex::testing {

/// True for "invalid" and every name under it, in any letter case, with or without
/// the final dot ("signals.invalid", "a.b.INVALID.").
[[nodiscard]] bool is_invalid_name(std::string_view name);

/// True when this program's look-ups of host names go through the answering
/// function above (it was linked in and the C library's is not taking precedence).
[[nodiscard]] bool invalid_names_answered_here();

/// How many look-ups of such names were answered so far.
[[nodiscard]] int invalid_name_lookups();

}  // namespace korvex::testing
