/*
 * Builds and reads number texts through to_chars and from_chars, which ignore the process locale,
 * and adds encoding, casing and quoting helpers. py_float_repr rearranges the shortest scientific
 * digits of to_chars into Python's repr layout; parse_decimal checks a strict grammar before
 * from_chars converts, then settles overflow and underflow itself. amount_text builds on
 * fixed_text, redacted on replace_all, and clipped walks UTF-8 characters with next_code_point.
 */
#include "platform/text.hpp"

#include "platform/error.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace korvex {

namespace {

std::string non_finite_text(double value) {
  // NaN is tested first, so a negative NaN is also "nan".
  if (std::isnan(value)) return "nan";
  return value < 0 ? "-inf" : "inf";
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string fixed_text(double value, int decimals) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // A double has at most 1074 digits after the point and 309 before it.
  std::array<char, 1500> buf{};
  // With a precision, the fixed form rounds the exact binary value: 2.675 with two decimals gives
  // "2.67", as the stored double lies just below 2.675. A decimals count too large for the buffer
  // makes to_chars fail and throws.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  if (res.ec != std::errc()) throw Error("number too long to format");
  return std::string(buf.data(), res.ptr);
}

std::string amount_text(double value) {
  if (!std::isfinite(value)) throw Error("amount is not a finite number: " + non_finite_text(value));
  return fixed_text(value, 8);
}

std::string py_float_repr(double value) {
  if (!std::isfinite(value)) return non_finite_text(value);
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (res.ec != std::errc()) throw Error("number too long to format");
  std::string_view sci(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  // The mantissa's digits without the point: "1.23456e+02" gives digits 123456 and exponent 2.
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Zero is held at exponent 0, so it takes the plain branch and becomes "0.0" or "-0.0".
  if (digits == "0") exponent = 0;
  if (exponent >= -4 && exponent < 16) {
    std::string out = sign;
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
      return out;
    }
    // int_len digits go before the point: 123.456 has exponent 2, so "123" then ".456"; 1.7e+09
    // has digits 17 and int_len 10, padded with eight zeros to "1700000000.0".
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
      return out;
    }
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
    return out;
  }
  std::string out = sign;
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  // Outside -4 to 15 the scientific form stays, with at least two exponent digits as Python writes
  // them: 1e+16, 1.5e-05.
  out += exponent < 0 ? "e-" : "e+";
  const int mag = exponent < 0 ? -exponent : exponent;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

std::optional<double> parse_decimal(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const std::string lowered = ascii_lower(body);
  if (lowered == "inf" || lowered == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lowered == "nan") return negative ? -std::nan("") : std::nan("");
  // Strict grammar: digits [. digits] [e [sign] digits], with a digit on at least one side of the point.
  // On the way, the power of ten of the leading non-zero digit is noted ("120" has 2,
  // "0.05" has -2), and the exponent is read saturated far beyond any double's range.
  constexpr std::int64_t kExponentCap = std::int64_t{1} << 40;
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  std::optional<std::int64_t> leading_power;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  for (size_t k = 0; k < int_digits && !leading_power; ++k) {
    if (body[k] != '0') leading_power = static_cast<std::int64_t>(int_digits - 1 - k);
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) {
      ++frac_digits;
      if (body[i] != '0' && !leading_power) leading_power = -static_cast<std::int64_t>(frac_digits);
      ++i;
    }
  }
  // A point alone, or a sign alone, has no digit and is refused; "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_negative = body[i++] == '-';
    size_t exp_digits = 0;
    for (; i < body.size() && is_digit(body[i]); ++i, ++exp_digits) {
      // Saturating at 2^40 keeps a thirty-digit exponent from overflowing the 64-bit integer while
      // it still lies far outside any double's range.
      exponent = std::min(kExponentCap, exponent * 10 + (body[i] - '0'));
    }
    if (exp_digits == 0) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  // Any leftover byte refuses the text: "1.5x", "1_000" or "0x10" give nothing.
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  // from_chars does not take a leading '+' and is locale-independent.
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ptr != body.data() + body.size()) return std::nullopt;
  // 1e400: leading power 0 plus exponent 400 is positive, so infinity; 1e-400: 0 minus 400 is
  // negative, so 0.0; a number with no non-zero digit always takes 0.0.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as Python does. Out of range,
    // the value is either at least about 1.8e308 or below about 2.5e-324, so the sign
    // of the leading digit's power of ten tells which.
    value = leading_power && *leading_power + exponent > 0 ? HUGE_VAL : 0.0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each byte is split into its high and low four bits, one hex digit each: é (bytes C3 A9)
  // becomes %C3%A9, a slash becomes %2F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string form_query(const QueryParams& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(key);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) throw Error("replace_all needs a text to look for");
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  // The search resumes after the replaced occurrence, so "aaa" with "aa" replaced by "X" gives
  // "Xa".
  for (size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, done)) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
  }
  out.append(text, done);
  return out;
}

std::string redacted(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) out = replace_all(out, secret, "***");
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string clipped(std::string_view text, std::size_t max_chars) {
  // A character takes at least one byte, so a text no longer in bytes than max_chars is short
  // enough.
  if (text.size() <= max_chars) return std::string(text);  // no more characters than bytes
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    // When next_code_point yields nothing, pos is stepped by one byte here, so an invalid byte
    // counts as one character.
    if (!next_code_point(text, pos)) ++pos;
  }
  // Reaching the end means the text had no more than max_chars characters: with max_chars 3, "äöü"
  // is six bytes but three characters and comes back unchanged.
  if (pos == text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\xE2\x80\xA6";  // …
  return out;
}

}  // namespace korvex
