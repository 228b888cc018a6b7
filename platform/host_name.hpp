#pragma once
// Checks of host names that hold for every connection the program opens.

#include <string_view>

namespace korvex {

/// True for "invalid" and every name under it (a final dot allowed): such names never
/// resolve (RFC 6761), so a connection to one is answered at once, without asking a
/// name server. Letter case must already be lowered.
[[nodiscard]] bool is_reserved_invalid_name(std::string_view host);

}  // namespace korvex
