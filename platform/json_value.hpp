#pragma once
// Truth and equality of JSON values, as a dynamic language treats decoded JSON:
// integers and floats compare by value, object members whatever their order.

#include "platform/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvex {

/// Deepest nesting of lists and objects that `parse_json` accepts.
inline constexpr int JSON_MAX_DEPTH = 1000;

/// Decodes JSON text (RFC 8259; a leading UTF-8 byte-order mark is skipped; a
/// repeated key keeps its first place and its last value). Its time grows with the
/// length of the text whatever the text's shape: linearly, a key of an object also
/// with the logarithm of the object's size (ObjectMembers). Throws korvex::Error with
/// the decoder's text for text that does not decode, and for lists and objects nested
/// deeper than JSON_MAX_DEPTH, which outside input could otherwise use to exhaust the
/// stack when the value is copied or compared.
[[nodiscard]] Json parse_json(std::string_view text);

/// `parse_json` of a text that may echo credentials: none of `secrets` is left in the
/// value, nor in the error text. Each is replaced by "***" (`redacted`) in every text
/// and key of the value once its escapes are decoded, and in the whole token that the
/// error text quotes before the token is cut to its quoted length. Whatever quotes a
/// part of the value later (a reader's error, a log line) cannot show a credential.
[[nodiscard]] Json parse_json(std::string_view text, const std::vector<std::string>& secrets);

/// Equality of two JSON values: numbers by exact numeric value whatever their kind
/// (5 equals 5.0, 2^53 + 1 does not equal 2^53 as a float), texts by their bytes, a
/// number never equals a text or a flag, lists element by element in order,
/// objects key by key whatever the order of their keys.
[[nodiscard]] bool json_equal(const Json& a, const Json& b);

}  // namespace korvex
