/*
 * Tests the Decimal type: parsing text, conversion from and to double, the four operations, and
 * rounding to whole numbers and to multiples of a step. Exact operations (add, subtract,
 * to_multiple_of) keep every digit, while divide and multiply round to a given count of
 * significant digits in one of three modes. Each check compares to_string, which drops trailing
 * zeros and writes no exponent, so the expected texts are the exact values.
 */
#include "platform/decimal.hpp"

#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvex {
namespace {

// A failed parse is reported but the default Decimal is returned, so the rest of the test still
// runs.
Decimal dec(const char* text) {
  auto value = Decimal::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Decimal());
}

TEST(Decimal, ReadsTextsExactly) {
  EXPECT_EQ(dec("100.123456").to_string(), "100.123456");
  EXPECT_EQ(dec("-1.25").to_string(), "-1.25");
  EXPECT_EQ(dec("+.5").to_string(), "0.5");
  EXPECT_EQ(dec("7.").to_string(), "7");
  EXPECT_EQ(dec("1.5e-05").to_string(), "0.000015");
  EXPECT_EQ(dec("3E+2").to_string(), "300");
  EXPECT_EQ(dec("000.000").to_string(), "0");
  // Thirty-one digits, more than a double holds, must survive parse and print unchanged.
  EXPECT_EQ(dec("123456789012345678901234567890.5").to_string(), "123456789012345678901234567890.5");
  EXPECT_TRUE(dec("1.0") == dec("1"));
  // Surrounding blanks, hex, inf, nan, a missing exponent and an exponent too large to hold are
  // all refused.
  for (const char* bad : {"", ".", "-", "1e", "1e+", " 1", "1 ", "abc", "1.2.3", "inf", "nan", "0x10", "1e999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decimal::parse(bad).has_value());
  }
}

TEST(Decimal, FromDoubleTakesTheShortestText) {
  EXPECT_EQ(Decimal::from_double(0.1).to_string(), "0.1");
  // The shortest text that reads back as the same double is taken, so the double's binary error
  // shows here but not for 0.1.
  EXPECT_EQ(Decimal::from_double(0.1 + 0.2).to_string(), "0.30000000000000004");
  EXPECT_EQ(Decimal::from_double(1e16).to_string(), "10000000000000000");
  EXPECT_EQ(Decimal::from_double(1.5e-5).to_string(), "0.000015");
  EXPECT_EQ(Decimal::from_double(-2.5).to_string(), "-2.5");
  EXPECT_THROW((void)Decimal::from_double(std::nan("")), Error);
  EXPECT_THROW((void)Decimal::from_double(HUGE_VAL), Error);
}

struct DivideCase {
  const char* a;
  const char* b;
  const char* expected;
};

TEST(Decimal, DividesToTwentyEightDigitsHalfEven) {
  const DivideCase cases[] = {
      {"1", "3", "0.3333333333333333333333333333"},
      {"2", "3", "0.6666666666666666666666666667"},
      {"-7", "2", "-3.5"},
      {"-1", "-8", "0.125"},
      {"0.3", "0.1", "3"},
      // 29-digit exact quotients: a tie, settled to the even last digit.
      {"27284841053187847137451171875", "10", "2728484105318784713745117188"},
      {"27284841053187847137451171865", "10", "2728484105318784713745117186"},
      // A 30-digit quotient keeps 28 significant digits.
      {"1e20", "3e-10", "333333333333333333333333333300"},
      // Rounding carries into a new digit.
      {"0.999999999999999999999999999951", "1", "1"},
      {"0", "7", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(dec(c.a).divide(dec(c.b), 28, Rounding::HalfEven).to_string(), c.expected);
  }
  EXPECT_EQ(dec("2").divide(dec("3"), 28, Rounding::Down).to_string(), "0.6666666666666666666666666666");
  EXPECT_EQ(dec("1").divide(dec("3"), 28, Rounding::Up).to_string(), "0.3333333333333333333333333334");
  // A zero divisor throws whatever its number of decimal places.
  EXPECT_THROW((void)dec("1").divide(dec("0.00"), 28, Rounding::HalfEven), Error);
}

TEST(Decimal, MultipliesToTwentyEightDigitsHalfEven) {
  // Both products have 29 digits and end in 5, so half-even gives ...780, keeping the 8, and
  // ...800, rounding the 9 up with a carry.
  EXPECT_EQ(dec("12345678901234567890123456785").multiply(dec("1"), 28, Rounding::HalfEven).to_string(),
            "12345678901234567890123456780");
  EXPECT_EQ(dec("12345678901234567890123456795").multiply(dec("1"), 28, Rounding::HalfEven).to_string(),
            "12345678901234567890123456800");
  EXPECT_EQ(dec("10012").multiply(dec("0.01"), 28, Rounding::HalfEven).to_string(), "100.12");
  EXPECT_EQ(dec("-13").multiply(dec("0.1"), 28, Rounding::HalfEven).to_string(), "-1.3");
}

TEST(Decimal, RoundsToWholeNumbersTowardsOrAwayFromZero) {
  struct Case {
    const char* value;
    const char* down;
    const char* up;
    const char* half_even;
  };
  // Down goes towards zero and Up away from it, so -1.25 goes up to -2, and half-even takes -12.5
  // to -12.
  const Case cases[] = {
      {"12.5", "12", "13", "12"},
      {"13.5", "13", "14", "14"},
      {"-1.25", "-1", "-2", "-1"},
      {"-12.5", "-12", "-13", "-12"},
      {"7", "7", "7", "7"},
      {"3E+2", "300", "300", "300"},
      {"0.0000001", "0", "1", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(dec(c.value).to_integral(Rounding::Down).to_string(), c.down);
    EXPECT_EQ(dec(c.value).to_integral(Rounding::Up).to_string(), c.up);
    EXPECT_EQ(dec(c.value).to_integral(Rounding::HalfEven).to_string(), c.half_even);
  }
}

TEST(Decimal, RoundsExactlyToAWholeMultipleOfAStep) {
  struct Case {
    const char* value;
    const char* step;
    const char* down;
    const char* up;
  };
  // Down and Up work as in to_integral on the value divided by the step, so 1.3 by 0.25 gives 1.25
  // and 1.5, and 12 by 50 gives 0 and 50.
  const Case cases[] = {
      {"0.3", "0.1", "0.3", "0.3"},
      {"0.02487", "0.00001", "0.02487", "0.02487"},
      {"0.024845", "0.00001", "0.02484", "0.02485"},
      {"0.5005", "0.001", "0.5", "0.501"},
      {"-2.5", "1", "-2", "-3"},
      {"7", "0.5", "7", "7"},
      {"1.3", "0.25", "1.25", "1.5"},
      {"12", "5E+1", "0", "50"},
      // More digits than any division at 28 digits keeps: still exact.
      {"0.99999999999999999999999999999999", "1", "0", "1"},
      {"123456789012345678901234567890.1", "0.1", "123456789012345678901234567890.1",
       "123456789012345678901234567890.1"},
      {"0.1", "-0.03", "0.09", "0.12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " step " + c.step);
    EXPECT_EQ(dec(c.value).to_multiple_of(dec(c.step), Rounding::Down).to_string(), c.down);
    EXPECT_EQ(dec(c.value).to_multiple_of(dec(c.step), Rounding::Up).to_string(), c.up);
  }
  EXPECT_THROW((void)dec("1").to_multiple_of(dec("0.000"), Rounding::Down), Error);
}

TEST(Decimal, AddsAndSubtractsExactly) {
  EXPECT_EQ((dec("0.01624") - dec("0.00001624")).to_string(), "0.01622376");
  EXPECT_EQ((dec("0.01") - dec("0.00001")).to_string(), "0.00999");
  EXPECT_EQ((dec("0.1") + dec("0.2")).to_string(), "0.3");
  EXPECT_EQ((dec("1") - dec("2.5")).to_string(), "-1.5");
  EXPECT_EQ((dec("-1.5") + dec("1.5")).to_string(), "0");
  EXPECT_EQ((dec("-1.5") - dec("-2")).to_string(), "0.5");
  // Adding keeps all 61 digits, with no limit on precision.
  EXPECT_EQ((dec("1e30") + dec("1e-30")).to_string(), "1000000000000000000000000000000.000000000000000000000000000001");
}

TEST(Decimal, ATieInTheQuotientDecidesTheWholeNumber) {
  // 3e19 / 1.099511627776e-08 is exactly 2728484105318784713745117187.5 (29 digits);
  // at 28 digits it becomes ...188, so rounding down no longer gives ...187.
  const Decimal q = Decimal::from_double(3e19).divide(Decimal::from_double(1.099511627776e-08), 28, Rounding::HalfEven);
  EXPECT_EQ(q.to_string(), "2728484105318784713745117188");
  EXPECT_EQ(q.to_integral(Rounding::Down).to_string(), "2728484105318784713745117188");
}

TEST(Decimal, ConvertsToTheNearestDouble) {
  EXPECT_EQ(dec("100.12").to_double(), 100.12);
  EXPECT_EQ(dec("-1.3").to_double(), -1.3);
  EXPECT_EQ(dec("0.30000000000000004").to_double(), 0.1 + 0.2);
  // 28 nines times 1e-8 lies just below 1e20 and rounds to it as the nearest double.
  EXPECT_EQ(dec("9999999999999999999999999999e-8").to_double(), 1e20);
  // A value past the double range goes to infinity with its sign, and one too small goes to zero.
  EXPECT_EQ(dec("1e400").to_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(dec("-1e400").to_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(dec("1e-400").to_double(), 0.0);
}

}  // namespace
}  // namespace korvex
