#pragma once
// Exact, locale-independent text forms of numbers and the form-style URL encoding.
// None of these depend on the process locale (the window sets one).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

/// `value` rounded to `decimals` digits after the point from its exact binary value
/// (an exact tie goes to the even digit); minus sign when negative, no exponent,
/// no grouping. Non-finite values give "nan", "inf" or "-inf".
[[nodiscard]] std::string fixed_text(double value, int decimals);

/// The amount text sent to the exchange: `fixed_text(value, 8)`.
/// Throws korvex::Error when `value` is not a finite number.
[[nodiscard]] std::string amount_text(double value);

/// The shortest text that reads back as `value`, in the float form of Python's
/// `repr`: plain digits with at least ".0" while the decimal exponent is from -4
/// to 15, otherwise "d.ddde+XX" / "de-XX"; "nan", "inf", "-inf".
[[nodiscard]] std::string py_float_repr(double value);

/// Reads a decimal number as Python's `float()` does for text: blanks around it are
/// ignored, an optional sign, digits with an optional point and exponent, or
/// "inf"/"infinity"/"nan" in any letter case. Returns nothing for anything else.
[[nodiscard]] std::optional<double> parse_decimal(std::string_view text);

/// Form-style encoding of one key or value: letters, digits and "_.-~" stay, a blank
/// becomes "+", every other byte of the UTF-8 text becomes "%XX" (upper-case hex).
[[nodiscard]] std::string form_encode(std::string_view text);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

/// "k1=v1&k2=v2" with every key and value form-encoded, in the given order.
[[nodiscard]] std::string form_query(const QueryParams& params);

/// Lower-case hexadecimal digits of the bytes.
[[nodiscard]] std::string lower_hex(std::string_view bytes);

/// ASCII upper- and lower-casing; other bytes are left as they are.
[[nodiscard]] std::string ascii_upper(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);

/// `text` with every occurrence of `from` replaced by `to`, in one pass from left to
/// right (replacements are not searched again). Throws korvex::Error when `from` is empty.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// Removes ASCII white space (blank, tab, line feed, carriage return, vertical tab,
/// form feed) from both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);

/// How many characters of an outside text (a field of a signal, an answer of the signal
/// site or the exchange, an SMTP reply, a value read from a file) a log line or an error
/// text quotes.
inline constexpr std::size_t QUOTE_MAX_CHARS = 300;

/// `text` with every occurrence of each of `secrets` replaced by "***", one secret after
/// the other; empty secrets are skipped. An outside text that may echo a credential
/// goes through here whole, before `clipped` cuts it: a cut first could leave a part of
/// the credential that no longer matches it.
[[nodiscard]] std::string redacted(std::string_view text, const std::vector<std::string>& secrets);

/// `text` as a log line or an error text quotes it: its first `max_chars` characters,
/// then "…" when there was more; unchanged when it is no longer. The cut falls between
/// two UTF-8 characters; a byte that is not part of valid UTF-8 counts as one character.
/// Only the outside text is passed through here, never the fixed text around it.
[[nodiscard]] std::string clipped(std::string_view text, std::size_t max_chars = QUOTE_MAX_CHARS);

}  // namespace korvex
