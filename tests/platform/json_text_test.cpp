/*
 * Tests to_json_text and parse_json_text. to_json_text indents nested values and escapes text so
 * that its output is printable ASCII plus line feeds. parse_json_text is a strict reader that also
 * takes NaN, Infinity and -Infinity. Written values must read back equal, while binary values and
 * invalid UTF-8 are refused on writing. Anything beyond strict JSON is refused on reading,
 * including nesting past a depth limit.
 */
#include "platform/json_text.hpp"

#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace korvex {
namespace {

// The second argument is the indent per level. Empty arrays and objects stay on one line, and with
// width 0 every element still gets its own line, just without indent.
TEST(JsonText, NestedValuesAreIndentedOneLevelDeeperEach) {
  const Json value = Json::parse(R"({"a": [1, {"b": null, "c": []}, {}], "d": {"e": false}})");
  EXPECT_EQ(to_json_text(value, 2),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"c\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": false\n"
            "  }\n"
            "}");
  // Width 0 still breaks the lines, so "[1, [2]]" takes six lines.
  EXPECT_EQ(to_json_text(Json::parse(R"([1, [2]])"), 0), "[\n1,\n[\n2\n]\n]");
}

// Scalars are written bare, and the full int64 and uint64 ranges keep every digit.
TEST(JsonText, ScalarsStandAlone) {
  EXPECT_EQ(to_json_text(Json(nullptr)), "null");
  EXPECT_EQ(to_json_text(Json("x")), "\"x\"");
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(to_json_text(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// A binary value, or invalid UTF-8 in either a value or a key, makes the writer throw rather than
// produce text that cannot be read back.
TEST(JsonText, ValuesWithoutJsonFormAreRefused) {
  Json binary = Json::object();
  binary["blob"] = Json::binary({1, 2, 3});
  EXPECT_THROW((void)to_json_text(binary), Error);
  const char* bad_texts[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
  for (const char* bad : bad_texts) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)to_json_text(Json{{"k", bad}}), Error);
    EXPECT_THROW((void)to_json_text(Json{{bad, "v"}}), Error);
  }
}

// Each text is written as both key and value. Every output byte must be printable ASCII or a line
// feed, so control bytes, NUL, DEL and non-ASCII text come out escaped, and the output reads back
// to the same object.
TEST(JsonText, EveryEscapedTextReadsBackUnchanged) {
  const std::string texts[] = {
      std::string("nul \0 inside", 12), "\x01\x1f\x7f", "caff\xc3\xa8 \xe2\x9c\x85 \xf0\x9f\x98\x80",
      "\"\\/\b\f\n\r\t", "\xe2\x80\xa8\xef\xbf\xbf\xf4\x8f\xbf\xbf",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const std::string written = to_json_text(Json{{text, text}});
    for (unsigned char c : written) EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << int(c);
    EXPECT_EQ(parse_json_text(written), (Json{{text, text}}));
  }
}

struct ReadCase {
  const char* label;
  std::string text;
  Json expected;
};

TEST(JsonText, ReaderTakesStandardJsonAndTheNonFiniteLiterals) {
  const ReadCase cases[] = {
      {"blanks around", " \t\r\n{} \n", Json::object()},
      {"integer", "465", 465},
      {"negative zero integer", "-0", 0},
      {"fraction", "0.8", 0.8},
      {"exponent", "1e2", 100.0},
      {"upper-case exponent with sign", "2.5E+20", 2.5e20},
      {"escapes", R"("\u00e9\u00E9\ud83d\ude00\/")", "\xc3\xa9\xc3\xa9\xf0\x9f\x98\x80/"},
      {"raw DEL and non-ASCII", "\"\x7f\xc3\xa8\"", "\x7f\xc3\xa8"},
      {"repeated key", R"({"a": 1, "b": 2, "a": 3})", Json::parse(R"({"a": 3, "b": 2})")},
      {"nesting", R"([{"a": [true, false, null]}])", Json::parse(R"([{"a": [true, false, null]}])")},
      {"uint64", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Json value = parse_json_text(c.text);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(value.type(), c.expected.type());
    if (value.is_object()) {
      EXPECT_EQ(value.dump(), c.expected.dump());  // member order too
    }
  }
  // Besides strict JSON the reader takes NaN and both infinities. 1e400 overflows to infinity, and
  // an integer too large for uint64 becomes a float.
  EXPECT_TRUE(std::isnan(parse_json_text("NaN").get<double>()));
  EXPECT_EQ(parse_json_text("Infinity").get<double>(), HUGE_VAL);
  EXPECT_EQ(parse_json_text("[-Infinity]")[0].get<double>(), -HUGE_VAL);
  EXPECT_EQ(parse_json_text("1e400").get<double>(), HUGE_VAL);
  EXPECT_TRUE(parse_json_text("-0.0").get<double>() == 0.0 && std::signbit(parse_json_text("-0.0").get<double>()));
  const Json big = parse_json_text("123456789012345678901234567890");
  EXPECT_TRUE(big.is_number_float());
  EXPECT_DOUBLE_EQ(big.get<double>(), 1.2345678901234568e29);
}

// Every case must throw an Error; with the last line, this puts the nesting limit at 500 or more
// and below 600.
TEST(JsonText, ReaderRefusesWhatIsNotStrictJson) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"only blanks", " \n"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"invalid UTF-8 in a string", "\"\xff\""},
      {"invalid UTF-8 outside strings", "{} \x80"},
      {"overlong form", "\"\xc0\xaf\""},
      {"encoded surrogate", "\"\xed\xa0\x80\""},
      {"raw line feed in a string", "\"a\nb\""},
      {"raw tab in a string", "\"a\tb\""},
      {"lone high surrogate", R"("\ud83d")"},
      {"lone low surrogate", R"("\ude00")"},
      {"high surrogate before a letter", R"("\ud83dx")"},
      {"short \\u escape", R"("\u12")"},
      {"bad escape", R"("\x41")"},
      {"unterminated string", "\"abc"},
      {"extra data", "{} {}"},
      {"trailing comma in an object", R"({"a": 1,})"},
      {"trailing comma in a list", "[1,]"},
      {"key without quotes", "{a: 1}"},
      {"single quotes", "{'a': 1}"},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"point without digits", "1."},
      {"exponent without digits", "1e"},
      {"leading point", ".5"},
      {"lower-case nan", "nan"},
      {"minus NaN", "-NaN"},
      {"plus Infinity", "+Infinity"},
      {"Python None", "None"},
      {"comment", "{} // no"},
      {"vertical tab as blank", "\v{}"},
      {"unclosed object", "{\"a\": 1"},
      {"too deep", std::string(600, '[') + std::string(600, ']')},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    EXPECT_THROW((void)parse_json_text(text), Error);
  }
  EXPECT_NO_THROW((void)parse_json_text(std::string(500, '[') + std::string(500, ']')));
}

}  // namespace
}  // namespace korvex
