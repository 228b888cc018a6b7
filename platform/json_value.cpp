#include "platform/json_value.hpp"

#include "platform/error.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <cstdint>

namespace korvex {

namespace {

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// An exact comparison of an integer JSON number with a double.
bool integer_equals_float(const Json& integer, double f) {
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  constexpr double two63 = 9223372036854775808.0;  // 2^63, exact in a double
  if (integer.is_number_unsigned()) {
    if (f < 0.0 || f >= 2.0 * two63) return false;
    return static_cast<std::uint64_t>(f) == integer.get<std::uint64_t>();
  }
  if (f < -two63 || f >= two63) return false;
  return static_cast<std::int64_t>(f) == integer.get<std::int64_t>();
}

bool integers_equal(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& u = a.is_number_unsigned() ? a : b;
  const Json& s = a.is_number_unsigned() ? b : a;
  const std::int64_t sv = s.get<std::int64_t>();
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

bool numbers_equal(const Json& a, const Json& b) {
  if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
  if (is_integer(a)) return integer_equals_float(a, b.get<double>());
  if (is_integer(b)) return integer_equals_float(b, a.get<double>());
  return a.get<double>() == b.get<double>();
}

// The decoder's text quotes the token it read last, which may be a whole string or
// number of the input: "...; last read: '<token>'", maybe followed by "; expected
// <what>". Only the token is cut.
std::string parse_error_text(std::string_view what) {
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  const size_t start = at + kLastRead.size();
  size_t end = what.rfind("'; expected ");
  if (end == std::string_view::npos || end < start || what.size() - end > 48) end = what.size() - 1;
  return std::string(what.substr(0, start)) + clipped(what.substr(start, end - start)) + std::string(what.substr(end));
}

}  // namespace

Json parse_json(std::string_view text) {
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= JSON_MAX_DEPTH) {
      throw Error("JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    }
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const Json::exception& e) {
    throw Error(parse_error_text(e.what()));
  }
}

bool json_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !json_equal(value, *other)) return false;
      }
      return true;
    }
    case Json::value_t::binary:
      return a == b;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace korvex
