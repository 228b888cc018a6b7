/*
 * Tests the value helpers py_truthy and json_equal, and parse_json, the reader of outside input.
 * py_truthy treats empty and zero values as false. json_equal compares by value, so 5 equals 5.0
 * but not "5", and true is not 1. Both parse_json and parse_json_text keep member order, with a
 * repeated key holding its first place and last value. parse_json's error texts stay short, quote
 * only the start of the failing token and mask given secrets with ***.
 */
#include "platform/json_value.hpp"
#include "platform/py_value.hpp"

#include "platform/error.hpp"
#include "platform/json_text.hpp"

#include "support/repro.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvex {
namespace {

// Only null, false, numeric zero of either sign, and an empty string, array or object are false.
// NaN is true, and so is any string with content, even "0", and any non-empty container.
TEST(JsonTruthy, EmptyAndZeroValuesAreFalse) {
  struct Case {
    const char* json;
    bool truthy;
  };
  constexpr Case kCases[] = {
      {"null", false}, {"false", false}, {"0", false},    {"0.0", false},  {"-0.0", false},
      {"\"\"", false}, {"[]", false},    {"{}", false},   {"true", true},  {"1", true},
      {"-1", true},    {"0.5", true},    {"18446744073709551615", true},   {"\"0\"", true},
      {"\" \"", true}, {"[0]", true},    {"{\"a\":null}", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(py_truthy(Json::parse(c.json)), c.truthy);
  }
  EXPECT_TRUE(py_truthy(Json(std::nan(""))));
}

// Numbers compare by value across integer and float kinds, and uint64 max never equals -1. 2^53 +
// 1 differs from the float 2^53, so the comparison is exact rather than done in double. Strings,
// booleans and null never equal a number. Objects compare by their keys in any order, and each
// case is checked both ways round.
TEST(JsonEqual, ComparesByValueNotByKindOrMemberOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"5", "5.0", true},
      {"5", "\"5\"", false},
      {"\"5\"", "\"5\"", true},
      {"\"a\"", "\"A\"", false},
      {"-0.0", "0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"9223372036854775807", "9223372036854775807", true},
      {"3", "3", true},
      {"-3", "3", false},
      {"9007199254740993", "9007199254740992.0", false},  // 2^53 + 1 against the float 2^53
      {"9007199254740992", "9007199254740992.0", true},
      {"1.5", "1.5", true},
      {"1.5", "1", false},
      {"true", "1", false},
      {"false", "0", false},
      {"true", "true", true},
      {"null", "null", true},
      {"null", "false", false},
      {"[1, 2]", "[1.0, 2]", true},
      {"[1, 2]", "[2, 1]", false},
      {"[1, 2]", "[1, 2, 3]", false},
      {R"({"a": 1, "b": {"c": [1, "x"]}})", R"({"b": {"c": [1.0, "x"]}, "a": 1.0})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {R"({"a": 1})", R"({"b": 1})", false},
      {R"({"a": "1"})", R"({"a": 1})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Json a = Json::parse(c.a);
    const Json b = Json::parse(c.b);
    EXPECT_EQ(json_equal(a, b), c.equal);
    EXPECT_EQ(json_equal(b, a), c.equal);
  }
}

TEST(ParseJson, KeepsMemberOrderAndTheLastOfARepeatedKey) {
  // parse_json skips a leading byte-order mark, which parse_json_text refuses.
  const Json v = parse_json("\xEF\xBB\xBF{\"b\": 1, \"a\": 2, \"b\": 3}");
  EXPECT_EQ(v.dump(), R"({"b":3,"a":2})");
}

// An object of n keys, each k<i> holding i, in the given order of i.
std::string object_text(std::size_t n, bool reversed = false, std::size_t changed = SIZE_MAX) {
  // Keys run from k0 to k(n-1), and reversed writes them last to first. The key whose index equals
  // changed holds 0 instead of its index; the default SIZE_MAX changes none. For n = 3 reversed
  // this gives {"k2":2,"k1":1,"k0":0}.
  std::string text = "{";
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = reversed ? n - 1 - j : j;
    if (j > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i == changed ? 0 : i);
  }
  return text + "}";
}

// 50,000 keys in opposite orders must compare equal. One changed value or one renamed key must
// make the objects unequal in either direction.
TEST(JsonEqual, LargeObjectsCompareWhateverTheOrderOfTheirKeys) {
  constexpr std::size_t n = 50'000;
  const Json a = parse_json(object_text(n));
  EXPECT_TRUE(json_equal(a, parse_json(object_text(n, true))));
  EXPECT_FALSE(json_equal(a, parse_json(object_text(n, true, 7))));
  std::string renamed = object_text(n, true);
  renamed.replace(renamed.find("\"k7\""), 4, "\"x7\"");
  EXPECT_FALSE(json_equal(a, parse_json(renamed)));
  EXPECT_FALSE(json_equal(parse_json(renamed), a));
}

// Both readers of outside input, the answers' and the settings file's.
const std::pair<const char*, std::function<Json(std::string_view)>> kReaders[] = {
    {"parse_json", [](std::string_view text) { return parse_json(text); }},
    {"parse_json_text", [](std::string_view text) { return parse_json_text(text); }},
};

// The closing brace of the 100,000-key object is replaced by four repeated keys, so the member
// count stays 100,000. Each repeated key must keep its first place but take the last value, and
// inside k7 the repeated a follows the same rule.
TEST(JsonReaders, ManyKeysKeepTheirOrderAndARepeatedKeyItsFirstPlaceAndLastValue) {
  constexpr std::size_t n = 100'000;
  std::string text = object_text(n);
  text.pop_back();
  text += R"(,"k5":"last","k7":{"a":1,"b":2,"a":{"c":3}},"k0":"again","k99999":"end"})";
  for (const auto& [name, read] : kReaders) {
    SCOPED_TRACE(name);
    const Json v = read(text);
    ASSERT_EQ(v.size(), n);
    std::size_t i = 0;
    for (const auto& [key, value] : v.items()) {
      if (key != "k" + std::to_string(i)) {
        ADD_FAILURE() << "member " << i << " is " << key;
        break;
      }
      ++i;
    }
    EXPECT_EQ(v["k0"], "again");
    EXPECT_EQ(v["k1"], 1);
    EXPECT_EQ(v["k5"], "last");
    EXPECT_EQ(v["k7"].dump(), R"({"a":{"c":3},"b":2})");
    EXPECT_EQ(v["k99998"], 99998);
    EXPECT_EQ(v["k99999"], "end");
  }
}

TEST(ParseJson, UndecodableOrTooDeepTextIsAnError) {
  using ::testing::HasSubstr;
  using ::testing::ThrowsMessage;
  // Empty, unclosed, non-JSON and trailing text all throw. Unlike parse_json_text, this reader
  // takes neither NaN nor 1e400.
  for (const char* text : {"", "{", "<html>", "{} {}", "NaN", "1e400"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)parse_json(text), Error);
  }
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly JSON_MAX_DEPTH nested arrays are read. One more, or 200,000 unclosed brackets, must
  // fail with the depth message rather than another error.
  EXPECT_NO_THROW((void)parse_json(nested(JSON_MAX_DEPTH)));
  EXPECT_THAT([&] { (void)parse_json(nested(JSON_MAX_DEPTH + 1)); }, ThrowsMessage<Error>(HasSubstr("nested deeper")));
  EXPECT_THAT([&] { (void)parse_json(std::string(200'000, '[')); }, ThrowsMessage<Error>(HasSubstr("nested deeper")));
}

TEST(ParseJson, TheErrorTextQuotesAtMostTheStartOfTheTokenItStoppedIn) {
  using ::testing::EndsWith;
  using ::testing::StartsWith;
  // Each case hides the failing spot behind a megabyte-long token.
  const std::string mib(1024 * 1024, 'x');
  const std::string quoted = "\"" + std::string(299, 'x') + "\xE2\x80\xA6";  // 300 characters, then the ellipsis
  struct Case {
    const char* name;
    std::string text;
    std::string ending;  // of the error text
  };
  // Beyond 300 characters the quote is cut and followed by the ellipsis, so the whole error stays
  // under 700 bytes. The decoder's own start and closing wording are kept, and a short token is
  // quoted whole. In the unclosed-string case the quote is the quote mark, x and 298 more x, which
  // makes 300 characters.
  const Case cases[] = {
      {"short token, whole", R"({"signal":"\q"})",
       R"(syntax error while parsing value - invalid string: forbidden character after backslash; last read: '"\q')"},
      {"bad escape in a value", R"({"signal":")" + mib + R"(\q"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash; last read: '" +
           quoted + "'"},
      {"bad escape in a key", R"({")" + mib + R"(\q":1})",
       "syntax error while parsing object key - invalid string: forbidden character after backslash; last read: '" +
           quoted + "'; expected string literal"},
      {"string without its end", R"(["x)" + mib,
       "syntax error while parsing value - invalid string: missing closing quote; last read: '\"x" +
           std::string(298, 'x') + "\xE2\x80\xA6'"},
      {"number without its exponent", "[" + std::string(1024 * 1024, '1') + "e]",
       "syntax error while parsing value - invalid number; expected '+', '-', or digit after exponent; last read: '" +
           std::string(300, '1') + "\xE2\x80\xA6'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)parse_json(c.text);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_THAT(what, StartsWith("[json.exception.parse_error.101] parse error at line 1, column "));
      EXPECT_THAT(what, EndsWith(c.ending));
      EXPECT_LT(what.size(), 700u);
    }
  }
}

TEST(ParseJson, TheErrorTextHoldsNoSecretWhereverTheTokenSeemsToEnd) {
  // A string of the input may hold the "'; expected " that the decoder's own text
  // puts after the token; what follows it is input too.
  using ::testing::HasSubstr;
  using ::testing::Not;
  // parse_json masks each of these texts with *** in any error it raises.
  const std::vector<std::string> secrets{"Kq7L"};
  const std::string mib(1024 * 1024, 'x');
  // Each case puts the secret beside the decoder's marker, or after a megabyte of text, or inside
  // a key. The error must still show *** in its place and stay under 700 bytes.
  const std::string cases[] = {
      testing::repro_input("secret_after_expected.json"),  // an ill-formed byte ends the string
      R"({"k":"'; expected Kq7L\q"})",
      R"({"k":"Kq7L'; expected \q"})",
      R"({"k":")" + mib + R"('; expected Kq7L\q"})",
      R"({"Kq7L'; expected Kq7L\q":1})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    try {
      (void)parse_json(text, secrets);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_THAT(what, Not(HasSubstr("Kq7L")));
      EXPECT_THAT(what, HasSubstr("***"));
      EXPECT_LT(what.size(), 700u);
    }
  }
}

}  // namespace
}  // namespace korvex
