/*
 * Splits a pair symbol into base and quote, and rounds quantities and prices onto an exchange grid
 * through decimal arithmetic on the doubles. `to_step` backs the floor and ceil helpers, which
 * throw on non-finite input, while `_quantize_to_step` swallows every failure and hands the value
 * back. The cover, protective and dust-clearing quantities are built on the floor and ceil
 * helpers. The protective prices use `_quantize_to_step`. `_pct` turns a JSON percent setting into
 * a fraction.
 */
#include "trader_engine/helpers.hpp"

#include "platform/error.hpp"
#include "platform/text.hpp"
#include "trader_engine/values.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace korvex {

namespace {

// The size test runs first, so the unsigned subtraction never wraps for a suffix longer than the
// text.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/// Byte offset where the last `n` characters (UTF-8) of `text` begin; 0 when it has
/// `n` characters or fewer.
size_t last_chars_start(const std::string& text, size_t n) {
  size_t pos = text.size();
  for (size_t count = 0; count < n && pos > 0; ++count) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  }
  return pos;
}

constexpr int kDecimalDigits = 28;

}  // namespace

std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol) {
  // The first quote that matches wins, so "BTCUSDT" gives ("BTC", "USDT").
  for (const char* quote : KNOWN_QUOTES) {
    if (ends_with(symbol, quote)) return {symbol.substr(0, symbol.size() - std::string_view(quote).size()), quote};
  }
  // With no known quote, "ABCDWXYZ" gives ("ABCD", "WXYZ"); a symbol of four characters or fewer
  // gives an empty base.
  const size_t split = last_chars_start(symbol, 4);
  return {symbol.substr(0, split), symbol.substr(split)};
}

namespace {

double to_step(double value, double step, Rounding rounding) {
  // This test comes before the finiteness check, so a NaN value with step 0 passes through without
  // throwing.
  if (step <= 0.0) return value;
  if (!std::isfinite(value) || !std::isfinite(step)) {
    throw Error("cannot step " + py_float_repr(value) + " to " + py_float_repr(step));
  }
  // Working in decimal avoids binary division, where 0.3 / 0.1 is 2.9999999999999996 and would
  // floor to 0.2.
  return Decimal::from_double(value).to_multiple_of(Decimal::from_double(step), rounding).to_double();
}

}  // namespace

double _floor_to_step(double value, double step) { return to_step(value, step, Rounding::Down); }

double engine_values::worth_an_order(double base, const Grid& grid, double price) {
  const double held = _floor_to_step(base, grid.step);
  // The caller gets either an amount the exchange takes or 0.0, never a sub-minimum order.
  return meets_minimum(grid, held, price) ? held : 0.0;
}

double _ceil_to_step(double value, double step) { return to_step(value, step, Rounding::Up); }

double _cover_quantity(double qty, double step) {
  using namespace engine_values;
  // Dividing by the share not kept as commission grosses the buy up, so what arrives still covers
  // the scaled debt; the ceiling keeps rounding from cutting below it.
  return _ceil_to_step(qty * kCloseShortShare / (1.0 - kBuyCommissionShare), step);
}

double _protective_quantity(double qty, bool is_long, double step) {
  return is_long ? _floor_to_step(qty, step) : _cover_quantity(qty, step);
}

double _dust_clearing_quantity(double base_debt, const engine_values::Grid& grid, double price) {
  // The negated tests also send NaN debt or price to 0.0.
  if (!(base_debt > 0.0) || !(price > 0.0)) return 0.0;
  // The least value with its margin: a cover within it is refused as readily as one
  // below it.
  engine_values::Grid least_grid = grid;
  least_grid.min_notional = grid.min_notional * engine_values::kLeastValueMargin;
  const double cover = _cover_quantity(base_debt, grid.step);
  if (engine_values::meets_minimum(least_grid, cover, price)) return 0.0;
  // With a margined least value of 10.1 at price 100 and min_qty 0.001, a cover of 0.0004 becomes
  // 0.101, then 0.11 on step 0.01.
  const double least = std::max({cover, grid.min_qty, least_grid.min_notional / price});
  return _ceil_to_step(least, grid.step);
}

ProtectivePrices _protective_prices(double entry, bool is_long, double sl_pct, double tp_pct, double tick) {
  ProtectivePrices prices;
  if (is_long) {
    // A long's prices round down and a short's round up. For entry 101.3, 1 % and tick 0.5, a
    // long's stop is 100.287 → 100.0 and a short's is 102.313 → 102.5.
    if (sl_pct > 0.0) prices.sl = _quantize_to_step(entry * (1.0 - sl_pct), tick, ROUND_DOWN);
    if (tp_pct > 0.0) prices.tp = _quantize_to_step(entry * (1.0 + tp_pct), tick, ROUND_DOWN);
  } else {
    if (sl_pct > 0.0) prices.sl = _quantize_to_step(entry * (1.0 + sl_pct), tick, ROUND_UP);
    if (tp_pct > 0.0) prices.tp = _quantize_to_step(entry * (1.0 - tp_pct), tick, ROUND_UP);
  }
  return prices;
}

double _quantize_to_step(double value, double step, Rounding rounding) {
  if (step <= 0.0) return value;
  try {
    const Decimal d_value = Decimal::from_double(value);
    const Decimal d_step = Decimal::from_double(step);
    const Decimal whole = d_value.divide(d_step, kDecimalDigits, Rounding::HalfEven).to_integral(rounding);
    return whole.multiply(d_step, kDecimalDigits, Rounding::HalfEven).to_double();
  } catch (...) {
    return value;
  }
}

double _pct(const Json& v) {
  try {
    double x = 0.0;
    if (v.is_string()) {
      std::string text = v.get<std::string>();
      const std::string_view trimmed = trim_ascii(text);
      // Only a trailing '%' triggers the removal, and the stripped copy then replaces the text, so
      // its blanks also go.
      if (!trimmed.empty() && trimmed.back() == '%') {
        std::string without;
        for (char c : trimmed) {
          if (c != '%') without.push_back(c);
        }
        text = without;
      }
      const auto parsed = parse_decimal(text);
      if (!parsed || !std::isfinite(*parsed)) return 0.0;
      x = *parsed;
    } else if (v.is_number() || v.is_boolean()) {
      // true reads as 1.0 and so gives 0.01. "2.5%" gives 0.025, 0.3 stays 0.3, and -1 gives
      // -0.01.
      x = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
    } else {
      return 0.0;
    }
    // 0.5 and more reads as a percent, less as a fraction already.
    return std::fabs(x) >= 0.5 ? x / 100.0 : x;
  } catch (...) {
    return 0.0;
  }
}

}  // namespace korvex
