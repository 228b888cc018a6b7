/*
 * Table tests for the UTF-8 text helpers. strip_unicode must trim white space of any script from
 * both ends only. upper_unicode and lower_unicode must change letters of every script while bytes
 * that are not valid UTF-8 pass through unchanged.
 */
#include "platform/unicode_text.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(StripUnicode, RemovesEveryKindOfWhiteSpaceAtBothEndsOnly) {
  // A literal is split right after a hex escape because \x would otherwise absorb the next hex
  // digits, such as the a of "a b", into the same escape.
  const Case cases[] = {
      {"  btcusdt  ", "btcusdt"},
      {"\t\n\r\v\f x \x1C\x1D\x1E\x1F", "x"},
      {"\xC2\xA0\xE3\x80\x80" "a b\xE2\x80\x83", "a b"},  // no-break space, ideographic space, em space
      {"\xC2\x85" "x\xE2\x80\xA8", "x"},                   // next line, line separator
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},            // zero-width space is no white space
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // an invalid byte is kept
      {" a\xC2\xA0" "b ", "a\xC2\xA0" "b"},
  };
  for (const auto& c : cases) {
    // Labels each failure with its input, since every case fails at the same place in the loop.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_unicode(c.input), c.expected);
  }
}

TEST(UpperUnicode, MapsLettersOfEveryScript) {
  const Case cases[] = {
      {"btcusdt", "BTCUSDT"},
      {"Eth1-x_y", "ETH1-X_Y"},
      {"caf\xC3\xA9", "CAF\xC3\x89"},
      {"stra\xC3\x9F" "e", "STRASSE"},
      {"\xCF\x89\xD1\x8F", "\xCE\xA9\xD0\xAF"},  // omega, ya
      {"\xF0\x9F\x93\xA1x", "\xF0\x9F\x93\xA1X"},
      {"a\xFF" "b", "A\xFF" "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(upper_unicode(c.input), c.expected);
  }
}

TEST(LowerUnicode, MapsLettersOfEveryScript) {
  const Case cases[] = {
      {"BUY", "buy"},
      {"Sell-X_Y1", "sell-x_y1"},
      {"CAF\xC3\x89", "caf\xC3\xA9"},
      {"\xCE\xA9\xD0\xAF", "\xCF\x89\xD1\x8F"},  // omega, ya
      {"\xF0\x9F\x93\xA1X", "\xF0\x9F\x93\xA1x"},
      {"A\xFF" "B", "a\xFF" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(lower_unicode(c.input), c.expected);
  }
}

}  // namespace
}  // namespace korvex
