#include "trader_engine/opening_record.hpp"

#include "platform/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvex {

using namespace engine_values;

bool OpeningRecord::on(const std::string& symbol, const char* side) const {
  return _entry.symbol == symbol && _entry.side == side;
}

void OpeningRecord::_set(LastEntry entry) {
  _entry = std::move(entry);
  notes = PositionNotes{};
}

void OpeningRecord::opening_sent(const std::string& symbol, const std::string& side, double price, double qty,
                                 double base_held, const Grid& grid) {
  _before = _entry;
  const double before = std::isfinite(base_held) && base_held > 0.0 ? base_held : 0.0;
  bool dust = false;  // when it cannot be told, the base is not the long's
  try {
    dust = before > 0.0 && worth_an_order(before, grid, price) <= 0.0;
  } catch (...) {
  }
  _set(LastEntry{symbol, side, price, qty, dust ? 0.0 : before, dust ? before : 0.0});
}

void OpeningRecord::opening_filled(double entry, double qty) {
  LastEntry filled = _entry;
  filled.entry = entry;
  filled.qty = qty;
  _set(std::move(filled));
  _before.reset();
}

void OpeningRecord::close_sent() {
  _before = _entry;
  _set(LastEntry{});
}

void OpeningRecord::refused() {
  if (!_before) return;
  _set(std::move(*_before));
  _before.reset();
}

void OpeningRecord::answered() { _before.reset(); }

void OpeningRecord::end() {
  _set(LastEntry{});
  _before.reset();
}

double OpeningRecord::long_base(const std::string& symbol, double held) const {
  if (!on(symbol, "buy") || !(held > 0.0)) return 0.0;
  // Worked in exact decimals, so that base on the step grid stays on it.
  const Decimal above = Decimal::from_double(held) - Decimal::from_double(_entry.base_before);
  if (above.is_negative() || above.is_zero()) return 0.0;
  double mine = above.to_double();
  // At most what it bought, with the dust it counted; an answer without a quantity
  // leaves all of it.
  if (_entry.qty > 0.0) {
    const Decimal bought = Decimal::from_double(_entry.qty) + Decimal::from_double(_entry.dust_before);
    mine = std::min(mine, bought.to_double());
  }
  return mine;
}

double OpeningRecord::own_long(const std::string& symbol, double held, const Grid& grid, double price) const {
  const double mine = long_base(symbol, held);
  return mine > 0.0 ? worth_an_order(mine, grid, price) : 0.0;
}

}  // namespace korvex
