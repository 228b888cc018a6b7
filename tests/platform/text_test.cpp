/*
 * Tests the number and text helpers used to build and read request values. One group turns doubles
 * into text and back: fixed rounding from the exact binary value, Python-style repr, and a decimal
 * reader that matches Python's float and must ignore the process locale. The locale tests use
 * LocaleSwitch to change one locale category for a single test and restore it afterwards. A second
 * group covers string tools: replacement, form encoding, ASCII case and trimming, hex, and
 * character-bounded clipping.
 */
#include "platform/text.hpp"

#include "platform/error.hpp"
#include "support/repro.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

namespace korvex {
namespace {

struct FixedCase {
  double value;
  int decimals;
  const char* expected;
};

// Because the digits come from the double's exact value, -0.5 with no decimals is a tie that
// rounds to even zero yet keeps its sign, giving "-0"; NaN and infinities are written as text
// instead of throwing.
TEST(FixedText, RoundsTheExactBinaryValueTiesToEven) {
  const FixedCase cases[] = {
      {0.001, 8, "0.00100000"},
      {0.123456789, 8, "0.12345679"},
      {2.0, 8, "2.00000000"},
      {12.5, 8, "12.50000000"},
      {0.000000001, 8, "0.00000000"},
      {0.999999999, 8, "1.00000000"},
      {0.000000006, 8, "0.00000001"},
      {0.000000004, 8, "0.00000000"},
      {0.000000005, 8, "0.00000001"},  // the double is a little above 5e-9
      {0.125, 2, "0.12"},              // exact tie: to even
      {0.375, 2, "0.38"},              // exact tie: to even
      {2.675, 2, "2.67"},              // the double is below 2.675
      {-481.0, 2, "-481.00"},
      {-0.5, 0, "-0"},
      {1e20, 8, "100000000000000000000.00000000"},
      {123456.789, 3, "123456.789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(fixed_text(c.value, c.decimals), c.expected);
  }
  EXPECT_EQ(fixed_text(std::nan(""), 2), "nan");
  EXPECT_EQ(fixed_text(-HUGE_VAL, 2), "-inf");
}

TEST(AmountText, RefusesNonFiniteAmounts) {
  // For finite input the result is the same as fixed_text with eight decimals; NaN and both
  // infinities throw Error.
  EXPECT_EQ(amount_text(0.001), "0.00100000");
  EXPECT_THROW((void)amount_text(std::nan("")), Error);
  EXPECT_THROW((void)amount_text(HUGE_VAL), Error);
  EXPECT_THROW((void)amount_text(-HUGE_VAL), Error);
}

// Each result is the shortest text that reads back to the same double; exponent form starts at
// 1e16 and below 1e-4 and always has at least two exponent digits, while 9999999999999998.0 stays
// positional because it is below 1e16.
TEST(PyFloatRepr, MatchesPythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.8, "0.8"},
      {9.0, "9.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1700000000.5, "1700000000.5"},
      {100.0, "100.0"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(py_float_repr(value), expected);
  }
  EXPECT_EQ(py_float_repr(std::nan("")), "nan");
  EXPECT_EQ(py_float_repr(HUGE_VAL), "inf");
  EXPECT_EQ(py_float_repr(-HUGE_VAL), "-inf");
}

TEST(ParseDecimal, ReadsWhatPythonFloatReads) {
  // Blanks at either end, a sign, a bare leading or trailing point, an exponent and infinity words
  // are accepted; 1e400 overflows to infinity and 1e-400 underflows to zero instead of failing.
  const std::pair<const char*, double> good[] = {
      {"1.69248805", 1.69248805}, {"0", 0.0},   {" 42 ", 42.0},     {"+1.5", 1.5}, {"-0.25", -0.25},
      {"1e-3", 0.001},            {"1E3", 1000}, {".5", 0.5},        {"5.", 5.0},   {"\t7\n", 7.0},
      {"1e400", HUGE_VAL},        {"1e-400", 0.0}, {"Infinity", HUGE_VAL}, {"-inf", -HUGE_VAL},
  };
  for (const auto& [text, expected] : good) {
    SCOPED_TRACE(text);
    const auto v = parse_decimal(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, expected);
  }
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
  // Comma decimals, digit separators, hex, inner blanks and a mantissa or exponent without digits
  // are all refused.
  for (const char* bad : {"", " ", "abc", "1,5", "1.2.3", "--1", "1e", "e5", ".", "0x10", "1 2", "1_000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_decimal(bad).has_value());
  }
}

// The process locale of one category, switched for one test and back afterwards.
class LocaleSwitch {
 public:
  // Saves the current locale name (or "C" if the query gives none), then tries each candidate in
  // turn and stops at the first one the system accepts; if none is accepted, switched() stays
  // false and the locale is left as it was.
  LocaleSwitch(int category, std::initializer_list<const char*> names) : _category(category) {
    const char* old = std::setlocale(category, nullptr);
    _saved = old != nullptr ? old : "C";
    for (const char* name : names) {
      if (std::setlocale(category, name) != nullptr) {
        _switched = true;
        return;
      }
    }
  }
  // Restores the saved name whether or not a switch happened, so a later test never inherits the
  // changed locale.
  ~LocaleSwitch() { std::setlocale(_category, _saved.c_str()); }
  // Copies are deleted so that only one object restores the saved locale.
  LocaleSwitch(const LocaleSwitch&) = delete;
  LocaleSwitch& operator=(const LocaleSwitch&) = delete;

  [[nodiscard]] bool switched() const { return _switched; }

 private:
  int _category;
  // Held as a std::string because the text setlocale returns may be overwritten by the next
  // setlocale call.
  std::string _saved;
  bool _switched = false;
};

TEST(ParseDecimal, IgnoresTheProcessLocale) {
  // Under a locale whose decimal mark is a comma, reading and both ways of writing must still use
  // a point.
  const LocaleSwitch comma_decimal(LC_NUMERIC, {"de_DE.UTF-8", "it_IT.UTF-8"});
  if (!comma_decimal.switched()) GTEST_SKIP() << "no comma-decimal locale installed";
  EXPECT_EQ(*parse_decimal("1.5"), 1.5);
  EXPECT_EQ(fixed_text(1.5, 2), "1.50");
  EXPECT_EQ(py_float_repr(1.5), "1.5");
}

TEST(ParseDecimal, OutOfRangeReadsAsInfinityOrZeroWhateverTheLocale) {
  // LC_ALL is switched as well, so the overflow and underflow paths are checked under a comma
  // locale too.
  const LocaleSwitch italian(LC_ALL, {"it_IT.UTF-8"});
  if (!italian.switched()) GTEST_SKIP() << "no Italian locale here";
  // 400 zeros put "1" followed by them past the largest double and "0." followed by them and then
  // 1 below the smallest subnormal.
  const std::string many_zeros(400, '0');
  const std::pair<std::string, double> cases[] = {
      {testing::repro_input("decimal_overflow.txt"), HUGE_VAL},  // 1.5e400
      {"-1.5e400", -HUGE_VAL},
      {"1" + many_zeros, HUGE_VAL},
      {"1" + many_zeros + ".5", HUGE_VAL},
      {"0.001e312", HUGE_VAL},
      {"1.7976931348623159e308", HUGE_VAL},
      {"1e99999999999999999999999", HUGE_VAL},
      {"1e-400", 0.0},
      {"-2.5e-400", -0.0},
      {"0." + many_zeros + "1", 0.0},
      {"1000e-327", 0.0},
      {"2e-324", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0e99999999999999999999999", 0.0},
      // In range, at both ends.
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"0.01e310", 1e308},
      {"3e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto value = parse_decimal(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, expected);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is checked on its own to catch
    // "-2.5e-400" coming back as +0.
    EXPECT_EQ(std::signbit(*value), std::signbit(expected));
  }
}

// The search resumes after each inserted replacement, so "aaa" with "aa" gives "ba" and replacing
// "Z" with "ZZ" does not repeat; an empty pattern throws Error.
TEST(ReplaceAll, ReplacesEveryOccurrenceOnceFromLeftToRight) {
  struct Case {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "Z", "+00:00", "2024-05-01T10:00:00+00:00"},
      {"ZZ", "Z", "+00:00", "+00:00+00:00"},
      {"Z", "Z", "ZZ", "ZZ"},  // replacements are not searched again
      {"aaa", "aa", "b", "ba"},
      {"", "Z", "x", ""},
      {"no match", "Z", "x", "no match"},
      {"a-b-c", "-", "", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.expected);
  }
  EXPECT_THROW((void)replace_all("abc", "", "x"), Error);

  // A million matches, each of one byte turning into six, must give exactly 6,000,000 bytes, and
  // the last two replacements must be whole.
  const std::string many(1'000'000, 'Z');
  const std::string replaced = replace_all(many, "Z", "+00:00");
  EXPECT_EQ(replaced.size(), 6'000'000U);
  EXPECT_EQ(replaced.substr(replaced.size() - 12), "+00:00+00:00");
}

// A blank becomes +, letters, digits and _.-~ stay as they are, and every other byte, including
// each byte of a multi-byte character, becomes % with two upper-case hex digits.
TEST(FormEncode, EncodesLikeAFormQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b", "a+b"},       {"a/b", "a%2Fb"},   {"a+b", "a%2Bb"},   {"a,b", "a%2Cb"},
      {"a&b", "a%26b"},     {"a=b", "a%3Db"},   {"a~b", "a~b"},     {"a*b", "a%2Ab"},
      {"\xc3\xa8", "%C3%A8"}, {"-5", "-5"},       {"_.-~", "_.-~"},   {"", ""},
      {"\n", "%0A"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(form_encode(text), expected);
  }
  // form_query encodes keys and values alike and joins the pairs with & in the order given; an
  // empty list gives an empty string.
  EXPECT_EQ(form_query({{"symbol", "BTC USDC"}, {"k/ey", "v"}}), "symbol=BTC+USDC&k%2Fey=v");
  EXPECT_EQ(form_query({}), "");
}

TEST(TextHelpers, CaseAndTrim) {
  // Only ASCII letters change case; trimming removes blanks, tabs, CR and LF at both ends, and
  // lower_hex writes two lower-case digits for each byte, NUL included.
  EXPECT_EQ(ascii_upper("btcUsdc1"), "BTCUSDC1");
  EXPECT_EQ(ascii_lower("BUY"), "buy");
  EXPECT_EQ(trim_ascii(" \t buy \r\n"), "buy");
  EXPECT_EQ(lower_hex(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

std::string times(int n, const std::string& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The default bound is 300 characters counted as UTF-8 characters, not bytes; longer text keeps
// 300 characters plus an ellipsis.
TEST(Clipped, CutsAfterSoManyCharactersOnACharacterBoundary) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string emoji = "\xF0\x9F\x93\xA1";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"exactly the bound", std::string(300, 'x'), std::string(300, 'x')},
      {"one more", std::string(301, 'x'), std::string(300, 'x') + ellipsis},
      {"a megabyte", std::string(1024 * 1024, 'x'), std::string(300, 'x') + ellipsis},
      {"two-byte characters within the bound", times(300, e_acute), times(300, e_acute)},
      {"two-byte characters", times(301, e_acute), times(300, e_acute) + ellipsis},
      {"four-byte characters", times(1000, emoji), times(300, emoji) + ellipsis},
      {"the last character kept is three bytes", std::string(299, 'a') + euro + "b",
       std::string(299, 'a') + euro + ellipsis},
      {"a byte that is not UTF-8 counts as one", times(301, "\xFF"), times(300, "\xFF") + ellipsis},
      {"a sequence broken at the cut", std::string(299, 'a') + "\xE2\x82" + "b",
       std::string(299, 'a') + "\xE2" + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipped(c.text), c.expected);
  }
  // An explicit bound replaces 300, and text exactly that long gets no ellipsis.
  EXPECT_EQ(clipped("abcdef", 3), "abc" + ellipsis);
  EXPECT_EQ(clipped("abc", 3), "abc");
}

}  // namespace
}  // namespace korvex
