#include "platform/json_value.hpp"

#include "platform/error.hpp"
#include "platform/json_members.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// <what>". Only the token is cut, and only after `secrets` are taken out of all that
// follows "last read": the token may itself hold "'; expected ", so that what is
// taken for its end may lie inside it.
std::string parse_error_text(std::string_view what, const std::vector<std::string>& secrets) {
  constexpr std::string_view kLastRead = "; last read: '";
  const size_t at = what.find(kLastRead);
  if (at == std::string_view::npos) return std::string(what);
  const size_t start = at + kLastRead.size();
  const std::string read = redacted(what.substr(start), secrets);
  if (read.empty()) return std::string(what);
  size_t end = read.rfind("'; expected ");
  if (end == std::string::npos || read.size() - end > 48) end = read.size() - 1;
  return std::string(what.substr(0, start)) + clipped(std::string_view(read).substr(0, end)) + read.substr(end);
}

// Objects hold each key once. Members in the same order compare pair by pair; the
// rest through `b`'s keys sorted, so that n members cost n log n, not the n² of
// looking each key up in the other object's list.
bool objects_equal(const JsonMemberList& a, const JsonMemberList& b) {
  if (a.size() != b.size()) return false;
  std::size_t same_place = 0;
  for (; same_place < a.size() && a[same_place].first == b[same_place].first; ++same_place) {
    if (!json_equal(a[same_place].second, b[same_place].second)) return false;
  }
  if (same_place == a.size()) return true;
  using Member = const JsonMemberList::value_type*;
  std::vector<Member> rest;
  rest.reserve(b.size() - same_place);
  for (std::size_t i = same_place; i < b.size(); ++i) rest.push_back(&b[i]);
  const auto by_key = [](Member x, Member y) { return x->first < y->first; };
  std::sort(rest.begin(), rest.end(), by_key);
  for (std::size_t i = same_place; i < a.size(); ++i) {
    const auto other = std::lower_bound(rest.begin(), rest.end(), &a[i], by_key);
    if (other == rest.end() || (*other)->first != a[i].first || !json_equal(a[i].second, (*other)->second)) {
      return false;
    }
  }
  return true;
}

// Builds the value from the parser's events, as the library's own builder does, but
// adds object members through ObjectMembers: the library's builder looks each key up
// by walking the object's list, which costs n² for an object of n keys. Each text and
// key is decoded already (escapes resolved) when `secrets` are taken out of it.
class ValueBuilder {
 public:
  ValueBuilder(Json& root, const std::vector<std::string>& secrets) : _root(root), _secrets(secrets) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(Json::number_integer_t value) { return put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) { return put(value); }
  bool string(Json::string_t& value) {
    without_secrets(value);
    return put(std::move(value));
  }
  bool binary(Json::binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t /*size*/) {
    Json& object = open(Json::object());
    _open.push_back({&object, ObjectMembers(object)});
    return true;
  }
  bool key(Json::string_t& key) {
    without_secrets(key);
    _member = &(*_open.back().members)[std::move(key)];
    return true;
  }
  bool end_object() {
    _open.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) {
    Json& array = open(Json::array());
    _open.push_back({&array, std::nullopt});
    return true;
  }
  bool end_array() {
    _open.pop_back();
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& error) {
    throw error;
  }

 private:
  struct Open {
    Json* value;
    std::optional<ObjectMembers> members;  // objects only
  };

  // A list or an object one level deeper than those open now.
  Json& open(Json&& empty) {
    if (_open.size() >= static_cast<std::size_t>(JSON_MAX_DEPTH)) {
      throw Error("JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
    }
    return place(std::move(empty));
  }

  void without_secrets(Json::string_t& text) const {
    for (const std::string& secret : _secrets) {
      if (!secret.empty() && text.find(secret) != std::string::npos) {
        text = redacted(text, _secrets);
        return;
      }
    }
  }

  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }

  // The value goes to the top, at the end of the open list, or to the member whose
  // key came last.
  Json& place(Json&& value) {
    if (_open.empty()) return _root = std::move(value);
    Json& parent = *_open.back().value;
    if (parent.is_array()) return parent.get_ref<Json::array_t&>().emplace_back(std::move(value));
    return *_member = std::move(value);
  }

  Json& _root;
  const std::vector<std::string>& _secrets;
  std::vector<Open> _open;
  Json* _member = nullptr;
};

}  // namespace

Json parse_json(std::string_view text) { return parse_json(text, {}); }

Json parse_json(std::string_view text, const std::vector<std::string>& secrets) {
  Json value;
  ValueBuilder builder(value, secrets);
  try {
    Json::sax_parse(text, &builder);
  } catch (const Json::exception& e) {
    throw Error(parse_error_text(e.what(), secrets));
  }
  return value;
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
    case Json::value_t::object:
      return objects_equal(a.get_ref<const Json::object_t&>(), b.get_ref<const Json::object_t&>());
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
