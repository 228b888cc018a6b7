// Decimal text, whatever the process locale:
// - `parse_decimal` reads a plain decimal number as its exact value rounded once to
//   the nearest double (infinity beyond the range, zero below it), as the exact
//   `Decimal` reader does;
// - a `Decimal` read from a text writes a text that reads back to the same value;
// - a double's shortest text reads back to the same double, and its 8-decimal amount
//   text to within half a unit in the last decimal place.

#include "fuzz/fuzz_support.hpp"
#include "platform/decimal.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

#include <cmath>
#include <cstring>

namespace {

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

/// "[-]digits.dddddddd"
bool is_amount_text(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const size_t point = text.find('.');
  if (point == std::string_view::npos || point == 0 || text.size() - point - 1 != 8) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != point && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string_view text = fuzz::text_of(data, size);

  const std::optional<double> read = parse_decimal(text);
  if (const auto exact = Decimal::parse(trim_ascii(text))) {
    // Every text the exact reader takes is a plain decimal number.
    FUZZ_CHECK(read.has_value(), text);
    const double nearest = exact->to_double();
    FUZZ_CHECK(same_double(*read, nearest), py_float_repr(*read) + " for " + std::string(text));
    // The plain text of a value a double can hold (beyond, it runs to 100,000 digits).
    if (exact->is_zero() || (std::isfinite(nearest) && nearest != 0.0)) {
      const auto again = Decimal::parse(exact->to_string());
      FUZZ_CHECK(again && *again == *exact, exact->to_string());
    }
  }

  const double value = fuzz::double_of(data, size);
  const auto shortest = parse_decimal(py_float_repr(value));
  FUZZ_CHECK(shortest && same_double(*shortest, value), py_float_repr(value));
  if (std::isfinite(value)) {
    const std::string amount = amount_text(value);
    FUZZ_CHECK(is_amount_text(amount), amount);
    const auto back = parse_decimal(amount);
    FUZZ_CHECK(back.has_value(), amount);
    const double ulp = std::nextafter(std::fabs(value), INFINITY) - std::fabs(value);
    FUZZ_CHECK(std::fabs(*back - value) <= 0.5e-8 + ulp, amount);
    FUZZ_CHECK(Decimal::from_double(value).to_double() == value, py_float_repr(value));
  }
  return 0;
}
