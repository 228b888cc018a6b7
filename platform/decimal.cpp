/*
 * Keeps each value as a sign, a cpp_int coefficient that is never negative and a base-ten
 * exponent. Parsing, addition, subtraction, comparison and to_multiple_of stay exact; divide and
 * multiply round to significant digits through round_to_digits, which leaves the direction to
 * settle, and to_integral calls settle directly. to_double and to_string both work from the
 * coefficient's decimal text.
 */
#include "platform/decimal.hpp"

#include "platform/error.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace korvex {

namespace {

using Integer = boost::multiprecision::cpp_int;

// Exponents beyond this are refused when reading a text: no double needs them and
// they would make the coefficient arithmetic needlessly large.
constexpr long kMaxExponentMagnitude = 100000;

// Square-and-multiply over the bits of n: n = 5 (binary 101) multiplies in 10 and 10^4; n <= 0
// gives 1.
Integer pow10(long n) {
  Integer result = 1;
  Integer base = 10;
  while (n > 0) {
    if (n & 1) result *= base;
    base *= base;
    n >>= 1;
  }
  return result;
}

// Counts characters of the decimal text, which has no sign because every coefficient passed in is
// non-negative; zero counts as one digit.
long digit_count(const Integer& n) {
  if (n == 0) return 1;
  return static_cast<long>(n.str().size());
}

/// Settles quotient `q` of a division whose remainder was `r` (0 <= r < d); `sticky`
/// says that further non-zero digits lie below `r`.
Integer settle(Integer q, const Integer& r, const Integer& d, bool sticky, Rounding mode) {
  // HalfEven compares 2r with d: with d = 10 and r = 5 and nothing sticky it is a tie, so q = 12
  // stays and q = 13 becomes 14; a sticky tie is really above half and rounds up.
  switch (mode) {
    case Rounding::Down:
      return q;
    case Rounding::Up:
      if (r != 0 || sticky) ++q;
      return q;
    case Rounding::HalfEven: {
      const Integer twice = 2 * r;
      if (twice > d || (twice == d && sticky) || (twice == d && !sticky && (q & 1) != 0)) ++q;
      return q;
    }
  }
  return q;
}

/// Rounds `coefficient` to at most `digits` significant digits, adjusting `exponent`.
void round_to_digits(Integer& coefficient, long& exponent, int digits, bool sticky, Rounding mode) {
  // Example: coefficient 123456 to 4 digits gives excess 2, q 1234, r 56, HalfEven 1235, exponent
  // raised by 2.
  const long excess = digit_count(coefficient) - digits;
  if (excess <= 0) {
    if (sticky) throw Error("decimal rounding lost digits it was not given");
    return;
  }
  const Integer divisor = pow10(excess);
  Integer q, r;
  boost::multiprecision::divide_qr(coefficient, divisor, q, r);
  q = settle(std::move(q), r, divisor, sticky, mode);
  exponent += excess;
  if (digit_count(q) > digits) {  // 999.. rounded up to 1000..: the last digit is a zero
    q /= 10;
    exponent += 1;
  }
  coefficient = std::move(q);
}

}  // namespace

Decimal::Decimal(bool negative, Integer coefficient, long exponent)
    : _negative(negative), _coefficient(std::move(coefficient)), _exponent(exponent) {}

// Example: "-12.50e-1" collects digits "1250" with 2 fraction digits and exponent -1, giving
// coefficient 1250 and exponent -3; "5." and ".5" read, while "." and a second point are refused.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  long fraction_digits = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (seen_point) ++fraction_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      // The bound is checked on the magnitude before the sign is applied, so it holds for both
      // signs and keeps the accumulating long from overflowing.
      if (exponent > kMaxExponentMagnitude) return std::nullopt;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  // Leading zeros are harmless for cpp_int's decimal reader, but an all-zero text
  // must still read as zero.
  const size_t first_nonzero = digits.find_first_not_of('0');
  Integer coefficient = first_nonzero == std::string::npos ? Integer(0) : Integer(digits.substr(first_nonzero));
  return Decimal(negative, std::move(coefficient), exponent - fraction_digits);
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw Error("not a finite number");
  std::array<char, 64> buf{};
  // The shortest form may use an exponent, such as "1e+300", which parse accepts.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);  // shortest round trip
  if (res.ec != std::errc()) throw Error("number too long to format");
  auto parsed = parse(std::string_view(buf.data(), static_cast<size_t>(res.ptr - buf.data())));
  if (!parsed) throw Error("cannot read the decimal form of a number");
  return *parsed;
}

Decimal Decimal::divide(const Decimal& divisor, int digits, Rounding mode) const {
  if (divisor.is_zero()) throw Error("decimal division by zero");
  if (digits < 1) throw Error("decimal precision must be at least one digit");
  const bool negative = _negative != divisor._negative;
  // A zero dividend keeps the exponent difference; is_negative reports false for it whatever the
  // sign flag.
  if (is_zero()) return Decimal(negative, 0, _exponent - divisor._exponent);
  // Scale so that the whole quotient has at least digits + 1 digits; the remainder
  // then only decides ties and the direction of Up.
  const long shift = digits + 1 - (digit_count(_coefficient) - digit_count(divisor._coefficient));
  Integer numerator = _coefficient;
  Integer denominator = divisor._coefficient;
  if (shift > 0) {
    numerator *= pow10(shift);
  } else if (shift < 0) {
    denominator *= pow10(-shift);
  }
  Integer q, r;
  boost::multiprecision::divide_qr(numerator, denominator, q, r);
  // Example: 1 / 3 at 4 digits: shift 5, 100000 / 3 gives 33333 remainder 1, exponent -5; rounding
  // cuts one digit to 3333 with exponent -4, that is 0.3333.
  long exponent = _exponent - divisor._exponent - shift;
  round_to_digits(q, exponent, digits, r != 0, mode);
  return Decimal(negative, std::move(q), exponent);
}

Decimal Decimal::multiply(const Decimal& other, int digits, Rounding mode) const {
  if (digits < 1) throw Error("decimal precision must be at least one digit");
  Integer coefficient = _coefficient * other._coefficient;
  long exponent = _exponent + other._exponent;
  // The product is exact, so nothing is sticky; one with at most `digits` digits comes back
  // unchanged.
  round_to_digits(coefficient, exponent, digits, false, mode);
  return Decimal(_negative != other._negative, std::move(coefficient), exponent);
}

Decimal Decimal::to_integral(Rounding mode) const {
  // A non-negative exponent already means a whole number.
  if (_exponent >= 0) return *this;
  const Integer divisor = pow10(-_exponent);
  Integer q, r;
  boost::multiprecision::divide_qr(_coefficient, divisor, q, r);
  // Example: 2.5 HalfEven is 25 / 10, q 2, r 5, a tie, and 2 is even, so 2.
  return Decimal(_negative, settle(std::move(q), r, divisor, false, mode), 0);
}

Decimal Decimal::to_multiple_of(const Decimal& step, Rounding mode) const {
  if (step.is_zero()) throw Error("decimal step of zero");
  // Both on the finer of the two exponents, the quotient of the coefficients is the
  // number of whole steps.
  const long exponent = std::min(_exponent, step._exponent);
  const Integer value = _coefficient * pow10(_exponent - exponent);
  // Only the step's coefficient is used, which is why its sign plays no part; example: 0.37 with
  // step 0.05 Down gives value 37, unit 5, q 7, result 35 at exponent -2, that is 0.35.
  const Integer unit = step._coefficient * pow10(step._exponent - exponent);
  Integer q, r;
  boost::multiprecision::divide_qr(value, unit, q, r);
  q = settle(std::move(q), r, unit, false, mode);
  return Decimal(_negative, q * unit, exponent);
}

double Decimal::to_double() const {
  std::string text = _coefficient.str();
  text += 'e';
  text += std::to_string(_exponent);
  double value = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    const long adjusted = _exponent + digit_count(_coefficient) - 1;
    // The position of the leading digit decides: coefficient 5 with exponent 400 gives 400, so
    // infinity; a far negative one gives zero, negated below for a negative value.
    value = adjusted > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
    throw Error("cannot convert a decimal to a double");
  }
  return _negative ? -value : value;
}

std::string Decimal::to_string() const {
  Integer coefficient = _coefficient;
  long exponent = _exponent;
  // Trailing zeros go only while the exponent is negative, so 1500e-3 prints "1.5" and 15e2 prints
  // "1500".
  while (exponent < 0 && coefficient != 0 && coefficient % 10 == 0) {
    coefficient /= 10;
    ++exponent;
  }
  std::string digits = coefficient.str();
  std::string out = is_negative() ? "-" : "";
  // Returns before the sign is used, so a negative zero prints "0".
  if (coefficient == 0) return "0";
  if (exponent >= 0) {
    out += digits;
    out.append(static_cast<size_t>(exponent), '0');
    return out;
  }
  const size_t fraction = static_cast<size_t>(-exponent);
  // Example: coefficient 5 at exponent -3 gives "0.005".
  if (digits.size() <= fraction) {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
    return out;
  }
  out += digits.substr(0, digits.size() - fraction);
  out += '.';
  out += digits.substr(digits.size() - fraction);
  return out;
}

bool operator==(const Decimal& a, const Decimal& b) {
  // Zero may carry any sign or exponent, so it is settled first; otherwise the operand with the
  // larger exponent is scaled down to the other.
  if (a.is_zero() || b.is_zero()) return a.is_zero() && b.is_zero();
  if (a._negative != b._negative) return false;
  if (a._exponent == b._exponent) return a._coefficient == b._coefficient;
  if (a._exponent > b._exponent) return a._coefficient * pow10(a._exponent - b._exponent) == b._coefficient;
  return a._coefficient == b._coefficient * pow10(b._exponent - a._exponent);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  const long exponent = std::min(a._exponent, b._exponent);
  Integer x = a._coefficient * pow10(a._exponent - exponent);
  Integer y = b._coefficient * pow10(b._exponent - exponent);
  if (a._negative) x = -x;
  if (b._negative) y = -y;
  // Both operands are aligned on the smaller exponent and signed before adding; a zero sum comes
  // out non-negative.
  Integer sum = x + y;
  const bool negative = sum < 0;
  if (negative) sum = -sum;
  return Decimal(negative, std::move(sum), exponent);
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  // Subtraction flips the sign flag of b and adds.
  return a + Decimal(!b._negative, b._coefficient, b._exponent);
}

}  // namespace korvex
