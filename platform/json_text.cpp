/*
 * Converts between Json values and exact JSON text. The writer side has write_value recurse over a
 * value, sending strings to write_string and floats to float_text, and it appends everything to
 * one output string. The reader side keeps the text and a cursor `_pos`. read_document first
 * checks that the whole text is valid UTF-8, so read_string can copy bytes unchecked. read_value
 * then dispatches on the next character to read_object, read_array, read_string or read_number,
 * each of which advances `_pos` and throws korvex::Error with a byte offset through fail. Objects
 * are filled through ObjectMembers, so a repeated key keeps its first place.
 */
#include "platform/json_text.hpp"

#include "platform/error.hpp"
#include "platform/json_members.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

namespace korvex {

namespace {

// Each bracket adds one level and the outermost bracket is level 1. So 512 nested levels pass and
// a 513th is refused, which bounds the recursion of read_value.
constexpr int kMaxDepth = 512;

// ---------------------------------------------------------------- writer

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < text.size()) {
    // Text that fails to decode throws here with `out` left partial; to_json_text drops that
    // partial output, since its string is local.
    const auto cp = next_code_point(text, pos);
    if (!cp) throw Error("text is not valid UTF-8 and has no JSON form");
    switch (*cp) {
      // `continue` moves on to the next code point, past the general handling below; only the
      // default case falls through to it.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (*cp >= 0x20 && *cp <= 0x7E) {
      out.push_back(static_cast<char>(*cp));
    } else if (*cp < 0x10000) {
      append_u_escape(out, *cp);
    } else {
      // Example: for U+1F600, v is 0xF600, the high unit is 0xD800 + 0x3D = 0xD83D and the low
      // unit is 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = *cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

std::string float_text(double value) {
  // These three literals are the forms the reader below accepts back.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  return py_float_repr(value);
}

void write_value(std::string& out, const Json& value, int indent, int level) {
  // Writes a line feed and then indent × lvl blanks, so an indent of 0 still puts each member on
  // its own line.
  const auto line_start = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(lvl), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += float_text(value.get<double>()); return;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::object: {
      // An empty container stays on one line, with no line feed inside.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        line_start(level + 1);
        write_string(out, key);
        out += ": ";
        write_value(out, member, indent, level + 1);
      }
      // The closing bracket goes at the parent's level. With indent 2 at level 0, {"a":1} becomes
      // "{", "  \"a\": 1", "}" on three lines.
      line_start(level);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& member : value) {
        if (!first) out.push_back(',');
        first = false;
        line_start(level + 1);
        write_value(out, member, indent, level + 1);
      }
      line_start(level);
      out.push_back(']');
      return;
    }
    case Json::value_t::binary: throw Error("a binary value has no JSON form");
    case Json::value_t::discarded: throw Error("a discarded value has no JSON form");
  }
  throw Error("value of unknown kind has no JSON form");
}

// ---------------------------------------------------------------- reader

class Reader {
 public:
  explicit Reader(std::string_view text) : _text(text) {}

  Json read_document() {
    // Validating the whole text first lets read_string copy raw bytes. The reported offset is the
    // position where next_code_point leaves `pos`.
    for (size_t pos = 0; pos < _text.size();) {
      if (!next_code_point(_text, pos)) fail_at(pos, "invalid UTF-8");
    }
    skip_space();
    Json value = read_value(0);
    skip_space();
    // Only white space may follow the value; for example "1 2" fails at offset 2.
    if (_pos != _text.size()) fail("extra data after the value");
    return value;
  }

 private:
  [[noreturn]] void fail_at(size_t pos, const std::string& what) const {
    throw Error("JSON text at offset " + std::to_string(pos) + ": " + what);
  }
  [[noreturn]] void fail(const std::string& what) const { fail_at(_pos, what); }

  bool at_end() const { return _pos >= _text.size(); }
  // peek has no bounds check, so every caller tests at_end first.
  char peek() const { return _text[_pos]; }

  // Only these four characters count as space, so a leading byte-order mark reaches read_value and
  // is refused as an unexpected character.
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++_pos;
  }

  // substr clamps at the end of the text, so a shorter tail simply compares unequal.
  bool take_literal(std::string_view word) {
    if (_text.substr(_pos, word.size()) != word) return false;
    _pos += word.size();
    return true;
  }

  Json read_value(int depth) {
    if (at_end()) fail("a value is missing");
    const char c = peek();
    // The depth grows only on brackets; scalar values do not count toward kMaxDepth.
    if (c == '{') return read_object(depth + 1);
    if (c == '[') return read_array(depth + 1);
    if (c == '"') return read_string();
    if (take_literal("null")) return nullptr;
    if (take_literal("true")) return true;
    if (take_literal("false")) return false;
    if (take_literal("NaN")) return std::nan("");
    if (take_literal("Infinity")) return HUGE_VAL;
    // This literal is tried before read_number, which would otherwise take the '-' and then fail
    // for want of a digit.
    if (take_literal("-Infinity")) return -HUGE_VAL;
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    fail("unexpected character");
  }

  Json read_object(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++_pos;  // {
    // The object is still empty here, as ObjectMembers requires. An empty object returns early,
    // before any ObjectMembers is built.
    Json object = Json::object();
    skip_space();
    if (!at_end() && peek() == '}') {
      ++_pos;
      return object;
    }
    ObjectMembers members(object);
    for (;;) {
      if (at_end() || peek() != '"') fail("a key in double quotes is expected");
      std::string key = read_string();
      skip_space();
      if (at_end() || peek() != ':') fail("':' is expected");
      ++_pos;
      skip_space();
      // Since C++17 the right side of an assignment is evaluated first, so the member is created
      // only after its value has been read.
      members[std::move(key)] = read_value(depth);  // a repeated key keeps its place, takes the new value
      skip_space();
      if (at_end()) fail("',' or '}' is expected");
      if (peek() == '}') {
        ++_pos;
        return object;
      }
      if (peek() != ',') fail("',' or '}' is expected");
      ++_pos;
      // After a comma the loop demands a quoted key, so a trailing comma as in {"a":1,} is
      // refused.
      skip_space();
    }
  }

  Json read_array(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    ++_pos;  // [
    Json array = Json::array();
    skip_space();
    if (!at_end() && peek() == ']') {
      ++_pos;
      return array;
    }
    for (;;) {
      // A trailing comma reaches read_value at ']' and fails there as an unexpected character.
      array.push_back(read_value(depth));
      skip_space();
      if (at_end()) fail("',' or ']' is expected");
      if (peek() == ']') {
        ++_pos;
        return array;
      }
      if (peek() != ',') fail("',' or ']' is expected");
      ++_pos;
      skip_space();
    }
  }

  unsigned read_hex4() {
    // The bounds are checked before any of the four characters is read.
    if (_pos + 4 > _text.size()) fail("\\u needs four hex digits");
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = _text[_pos++];
      unit <<= 4;
      if (h >= '0' && h <= '9') {
        unit |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        unit |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        unit |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail("\\u needs four hex digits");
      }
    }
    return unit;
  }

  std::string read_string() {
    ++_pos;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++_pos;
        return out;
      }
      // The byte is compared as unsigned, so UTF-8 bytes of 0x80 and above are not taken for
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character inside a string");
      if (c != '\\') {
        out.push_back(c);  // the whole text is valid UTF-8 already
        ++_pos;
        continue;
      }
      ++_pos;
      if (at_end()) fail("unterminated string");
      const char e = _text[_pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // `_pos` is already past the 'u', so this offset points at the backslash.
          const size_t escape_at = _pos - 2;
          char32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(escape_at, "lone surrogate escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!take_literal("\\u")) fail_at(escape_at, "lone surrogate escape");
            const unsigned low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_at(escape_at, "lone surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        // The reported offset points at the backslash of the unknown escape.
        default: fail_at(_pos - 2, "invalid escape");
      }
    }
  }

  Json read_number() {
    const size_t start = _pos;
    const auto digits = [&] {
      const size_t from = _pos;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++_pos;
      return _pos - from;
    };
    if (peek() == '-') ++_pos;
    if (at_end() || peek() < '0' || peek() > '9') fail("a digit is expected");
    // A leading zero ends the integer part, so "01" reads 0 and the '1' is then refused.
    if (peek() == '0') {
      ++_pos;  // a leading zero stands alone; digits after it are extra data
    } else {
      digits();
    }
    bool is_float = false;
    // A point or an exponent marker belongs to the number only with digits after it;
    // otherwise the number ends before it and the rest is refused as extra data.
    if (_pos + 1 < _text.size() && peek() == '.' && _text[_pos + 1] >= '0' && _text[_pos + 1] <= '9') {
      ++_pos;
      digits();
      is_float = true;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      // `probe` looks ahead without moving `_pos`, so "1e" and "1e+" end the number before the
      // 'e'.
      size_t probe = _pos + 1;
      if (probe < _text.size() && (_text[probe] == '+' || _text[probe] == '-')) ++probe;
      if (probe < _text.size() && _text[probe] >= '0' && _text[probe] <= '9') {
        _pos = probe;
        digits();
        is_float = true;
      }
    }
    const std::string_view token = _text.substr(start, _pos - start);
    if (!is_float) {
      std::int64_t signed_value = 0;
      auto res = std::from_chars(token.data(), token.data() + token.size(), signed_value);
      // The whole token must be consumed, so "-0" and "42" take this path.
      if (res.ec == std::errc() && res.ptr == token.data() + token.size()) return signed_value;
      // A non-negative integer past the signed range is tried as uint64. Anything past both ranges
      // (for example 2^64), or a negative integer below the int64 range, goes on to parse_decimal.
      if (token.front() != '-') {
        std::uint64_t unsigned_value = 0;
        res = std::from_chars(token.data(), token.data() + token.size(), unsigned_value);
        if (res.ec == std::errc() && res.ptr == token.data() + token.size()) return unsigned_value;
      }
    }
    const auto value = parse_decimal(token);
    // An empty result from parse_decimal is reported at the offset where the number starts.
    if (!value) fail_at(start, "invalid number");
    return *value;
  }

  std::string_view _text;
  size_t _pos = 0;
};

}  // namespace

std::string to_json_text(const Json& value, int indent) {
  // The indent is checked before anything is written.
  if (indent < 0) throw Error("JSON indent must not be negative");
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

// Each call makes a fresh Reader whose cursor starts at offset 0.
Json parse_json_text(std::string_view text) { return Reader(text).read_document(); }

}  // namespace korvex
