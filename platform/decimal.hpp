#pragma once
// Exact decimal numbers with arithmetic at a chosen number of significant digits,
// for prices that must land on an exchange's decimal grid (tick sizes, steps).
//
// A Decimal is sign × coefficient × 10^exponent with an unbounded integer
// coefficient, so reading a text and rounding are exact; only `divide` and
// `multiply` round, to the number of significant digits asked for.

#include <boost/multiprecision/cpp_int.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvex {

/// How a result that falls between two representable values is settled.
enum class Rounding {
  Down,      ///< towards zero
  Up,        ///< away from zero
  HalfEven,  ///< to the nearest, an exact tie to the even digit
};

class Decimal {
 public:
  /// Zero.
  Decimal() = default;

  /// Reads "[+-]digits[.digits][(e|E)[+-]digits]" (a digit on at least one side of
  /// the point) exactly. Nothing else is accepted: no blanks, no "inf"/"nan".
  [[nodiscard]] static std::optional<Decimal> parse(std::string_view text);

  /// The exact value of the shortest decimal text that reads back as `value`
  /// (0.1 gives 0.1, not its base-2 expansion). Throws korvex::Error for a
  /// non-finite `value`.
  [[nodiscard]] static Decimal from_double(double value);

  /// this / divisor rounded to `digits` significant digits with `mode`.
  /// Throws korvex::Error on division by zero.
  [[nodiscard]] Decimal divide(const Decimal& divisor, int digits, Rounding mode) const;

  /// this × other rounded to `digits` significant digits with `mode`.
  [[nodiscard]] Decimal multiply(const Decimal& other, int digits, Rounding mode) const;

  /// This value rounded to a whole number with `mode` (no limit on digits).
  [[nodiscard]] Decimal to_integral(Rounding mode) const;

  /// This value rounded exactly to a whole multiple of `step` with `mode`, however
  /// many digits that takes (0.3 with step 0.1 is 0.3). The sign of `step` is
  /// ignored. Throws korvex::Error for a zero step.
  [[nodiscard]] Decimal to_multiple_of(const Decimal& step, Rounding mode) const;

  /// The nearest double (an exact tie to even); beyond the double range ±infinity,
  /// below it a zero of the same sign.
  [[nodiscard]] double to_double() const;

  /// Plain positional text, without exponent and without trailing zeros after the
  /// point ("-1.3", "100.12", "3E+2" is written "300").
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] bool is_zero() const { return _coefficient == 0; }
  [[nodiscard]] bool is_negative() const { return _negative && !is_zero(); }

  /// Compares values, not representations (1.0 == 1).
  friend bool operator==(const Decimal& a, const Decimal& b);

  /// Exact sum and difference, however many digits they take.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);

 private:
  using Integer = boost::multiprecision::cpp_int;

  Decimal(bool negative, Integer coefficient, long exponent);

  bool _negative = false;
  Integer _coefficient = 0;  ///< never negative
  long _exponent = 0;
};

}  // namespace korvex
