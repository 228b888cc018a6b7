/*
 * Gives JSON values their Python views: the str() text, the truth value and a double. write_py_str
 * appends every part to one shared output string. A text at the top level is written bare, while
 * list members and map values go through write_nested, which quotes texts with write_quoted, as
 * Python's repr of a container does, and recurses for the rest. Map keys are always quoted.
 * decimal_of leaves the reading of texts to parse_decimal.
 */
#include "platform/py_value.hpp"

#include "platform/text.hpp"

#include <cstdio>

namespace korvex {

namespace {

void write_py_str(std::string& out, const Json& value);

/// A text inside a list or a map: quoted as Python's repr quotes it.
void write_quoted(std::string& out, const std::string& text) {
  // The quote is a single one unless the text holds a single quote and no double one: it's is
  // written "it's", while a text with both kinds gets single quotes and its single quotes escaped.
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
          // Control bytes and DEL become a backslash, x and two lower-case hex digits, so byte
          // 0x1B is written \x1b; eight bytes hold those four characters and the terminator.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);  // UTF-8 sequences stay as they are
        }
    }
  }
  out += quote;
}

// A nested text is quoted, so ['a', 1] keeps its quotes while py_str of the text a alone gives a;
// lists and maps recurse and quote their own members.
void write_nested(std::string& out, const Json& value) {
  if (value.is_string()) {
    write_quoted(out, value.get_ref<const std::string&>());
  } else {
    write_py_str(out, value);
  }
}

// Appends the text form of `value` to `out`: a list or a map writes its members into
// the same text, so the text of a value nested n deep costs its length, not n copies
// of it.
void write_py_str(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += py_float_repr(value.get<double>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_nested(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        write_quoted(out, key);
        out += ": ";
        write_nested(out, item);
      }
      out += '}';
      return;
    }
    // The content of a binary value is never written; every one appears as b''.
    case Json::value_t::binary:
      out += "b''";
      return;
  }
  out += "None";
}

}  // namespace

std::string py_str(const Json& value) {
  std::string out;
  write_py_str(out, value);
  return out;
}

bool py_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN is true, as in Python
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
  }
  return false;
}

std::optional<double> decimal_of(const Json& value) {
  // Signed and unsigned integers are converted to double as well, so one beyond 2^53 comes back
  // rounded.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace korvex
