// The exchange-information reply: the pair's filters, then what the engine reads of
// them (step and minimum of the quantity filter, tick of the price filter) and the
// quantity and protective prices it works out on that grid.

#include "fuzz/exchange_reply.hpp"
#include "trader_engine/helpers.hpp"
#include "trader_engine/values.hpp"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  using namespace korvex::engine_values;
  const auto reply = fuzz::exchange_reply(data, size);
  if (!reply) return 0;
  ExchangeFilters filters;
  try {
    filters = exchange_filters_of(*reply, "BTCUSDC");
  } catch (const Error&) {
    return 0;
  }
  FUZZ_CHECK(filters.is_object(), filters.dump());

  try {
    const Json lot = quantity_filter(filters);
    const double step = amount_of(lot, "stepSize", "quantity filter");
    (void)amount_of(lot, "minQty", "quantity filter");
    const double tick = amount_of(filter_of(filters, {"PRICE_FILTER"}), "tickSize", "price filter");
    try {
      (void)_floor_to_step(0.12345678, step);
    } catch (const Error&) {
      // A step the quantity cannot be divided by: the opening order fails.
    }
    for (const double entry : {65432.1, 0.000123}) {
      for (const double price : {entry * 0.992, entry * 1.008}) {
        for (const Rounding rounding : {ROUND_DOWN, ROUND_UP}) {
          const double rounded = _quantize_to_step(price, tick, rounding);
          FUZZ_CHECK(std::isfinite(rounded), fixed_text(tick, 20));
        }
      }
    }
  } catch (const Error&) {
    // A filter that is not a map or an amount that is not a number: the protective
    // orders are not placed, the opening order goes out unstepped.
  }

  // The protective orders' grid and least order, checked before any is sent.
  try {
    const Grid grid = grid_of(filters);
    for (const double qty : {0.0, 0.00001, 0.4985}) (void)meets_minimum(grid, qty, 61724.45);
    FUZZ_CHECK(!meets_minimum(grid, 0.0, 61724.45), filters.dump());
  } catch (const Error&) {
    // Not a grid the guard can work on: nothing is placed, and the log says why.
  }
  return 0;
}
