#pragma once
// Pure helpers of the trading engine: pair split, quantity and price rounding to the
// pair's grid, and percent settings read as fractions. No state, no logging; safe on
// any thread.

#include "platform/decimal.hpp"
#include "platform/json.hpp"

#include <string>
#include <utility>

namespace korvex {

namespace engine_values {
struct Grid;
}  // namespace engine_values

/// Rounding of a protective price to the tick: towards zero for a long's prices,
/// away from zero for a short's.
inline constexpr Rounding ROUND_DOWN = Rounding::Down;
inline constexpr Rounding ROUND_UP = Rounding::Up;

/// The known quote assets, in the order they are tried.
inline constexpr const char* KNOWN_QUOTES[] = {"USDT", "USDC", "BUSD", "FDUSD", "TUSD", "EUR", "BTC", "ETH"};

/// (base, quote) of a pair: the first known quote asset the pair ends with (exact
/// comparison), else the last four characters. Neither trims nor changes case.
[[nodiscard]] std::pair<std::string, std::string> _parse_symbol_parts(const std::string& symbol);

/// `value` truncated towards zero to a whole multiple of `step`, worked exactly in
/// decimal on the shortest decimal texts of both doubles, so that a value on the
/// grid stays as it is (0.3 with step 0.1 gives 0.3). `value` unchanged when
/// `step` <= 0. Throws korvex::Error when either is not a finite number.
[[nodiscard]] double _floor_to_step(double value, double step);

/// The same, rounded away from zero to the next whole multiple of `step` instead.
[[nodiscard]] double _ceil_to_step(double value, double step);

/// What a buy that covers a short of `qty` base buys: `qty` × 1.001 (the debt grows
/// with interest while the order waits), grossed up by the commission the exchange
/// keeps of the base bought (0.1 %), rounded up to `step` (unstepped when `step` <= 0).
/// What it brings beyond the debt stays as free base. Throws as `_ceil_to_step`.
[[nodiscard]] double _cover_quantity(double qty, double step);

/// The quantity of a position's protective orders: a long sells what it holds, `qty`
/// floored to `step`; a short buys back `_cover_quantity` of what it owes.
[[nodiscard]] double _protective_quantity(double qty, bool is_long, double step);

/// The market buy that clears a base debt of `base_debt` too small for an order: when
/// the buy that covers it (`_cover_quantity`) is below the pair's least quantity, or
/// below its least value with a margin of 1 % (`kLeastValueMargin`) at `price`, that
/// cover raised to `min_qty` and to that value / `price`, rounded up to the step. 0.0
/// when there is no debt, no price, or the cover is an order the exchange takes.
/// Throws as `_ceil_to_step`.
[[nodiscard]] double _dust_clearing_quantity(double base_debt, const engine_values::Grid& grid, double price);

/// Stop-loss and take-profit prices; 0.0 means none.
struct ProtectivePrices {
  double sl = 0.0;
  double tp = 0.0;
};

/// The protective prices of a position entered at `entry`: a long's stop-loss
/// `sl_pct` below it and take-profit `tp_pct` above, both rounded down to `tick`; a
/// short's the other way round, both rounded up. A price whose fraction is not above
/// zero is 0.0.
[[nodiscard]] ProtectivePrices _protective_prices(double entry, bool is_long, double sl_pct, double tp_pct,
                                                  double tick);

/// `value` rounded to a whole multiple of `step` with `rounding`, worked in exact
/// decimal arithmetic (28 significant digits, intermediate ties to even) on the
/// shortest decimal texts of both doubles. `value` unchanged when `step` <= 0 or
/// when anything fails.
[[nodiscard]] double _quantize_to_step(double value, double step, Rounding rounding);

/// A percent setting as a fraction: a number or a decimal text (blanks and a
/// trailing "%" allowed); a magnitude of 0.5 or more is divided by 100, a smaller
/// one is taken as a fraction already. 0.0 for anything unreadable.
[[nodiscard]] double _pct(const Json& v);

}  // namespace korvex
