#pragma once
// Base64 (RFC 4648, with "=" padding, no line breaks).

#include <string>
#include <string_view>

namespace korvex {

/// The standard Base64 form of `bytes` ("+/" alphabet, "=" padding), in one line.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace korvex
