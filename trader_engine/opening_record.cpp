#include "trader_engine/opening_record.hpp"

#include "platform/decimal.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace korvex {

using namespace engine_values;

namespace {

/// The base of `held` that the long of `e` (a buy on `symbol`) holds: see
/// `OpeningRecord::long_base`.
double long_base_of(const LastEntry& e, const std::string& symbol, double held) {
  if (e.symbol != symbol || e.side != "buy" || !(held > 0.0)) return 0.0;
  // Worked in exact decimals, so that base on the step grid stays on it.
  const Decimal above = Decimal::from_double(held) - Decimal::from_double(e.base_before);
  if (above.is_negative() || above.is_zero()) return 0.0;
  double mine = above.to_double();
  // At most what it bought, with the dust it counted; an answer without a quantity
  // leaves all of it.
  if (e.qty > 0.0) {
    const Decimal bought = Decimal::from_double(e.qty) + Decimal::from_double(e.dust_before);
    mine = std::min(mine, bought.to_double());
  }
  return mine;
}

}  // namespace

bool OpeningRecord::on(const std::string& symbol, const char* side) const {
  return _entry.symbol == symbol && _entry.side == side;
}

void OpeningRecord::_set(LastEntry entry) {
  _entry = std::move(entry);
  notes = PositionNotes{};
}

void OpeningRecord::opening_sent(const std::string& symbol, const std::string& side, double price, double qty,
                                 double base_held, const Grid& grid) {
  const double before = std::isfinite(base_held) && base_held > 0.0 ? base_held : 0.0;
  bool dust = false;  // when it cannot be told, the base is not the long's
  try {
    dust = before > 0.0 && worth_an_order(before, grid, price) <= 0.0;
  } catch (...) {
  }
  _unsettled = Unsettled{symbol, "", LastEntry{symbol, side, price, qty, dust ? 0.0 : before, dust ? before : 0.0}};
}

void OpeningRecord::opening_filled(double entry, double qty) {
  if (!_unsettled || !_unsettled->closes.empty()) return;  // no opening went out
  LastEntry filled = std::move(_unsettled->opening);
  _unsettled.reset();
  filled.entry = entry;
  filled.qty = qty;
  _set(std::move(filled));
}

void OpeningRecord::close_sent(const std::string& symbol, const std::string& closes) {
  _unsettled = Unsettled{symbol, closes, LastEntry{}};
}

void OpeningRecord::refused() { _unsettled.reset(); }

bool OpeningRecord::unsettled(const std::string& symbol) const { return _unsettled && _unsettled->symbol == symbol; }

bool OpeningRecord::settle(const std::string& symbol, const DebtPosition& p, double price,
                           const std::function<Grid()>& grid) {
  if (!unsettled(symbol)) return true;
  // Whether `base` of the account is worth an order; nothing when that cannot be told.
  const auto worth = [&](double base) -> std::optional<bool> {
    if (!(base > 0.0)) return false;
    if (!(price > 0.0)) return std::nullopt;
    try {
      return worth_an_order(base, grid(), price) > 0.0;
    } catch (...) {
      return std::nullopt;
    }
  };
  Unsettled order = *_unsettled;
  std::optional<bool> executed;
  try {
    if (!order.closes.empty()) {
      // By the debt alone: the position it closed is still there, or it is not.
      executed = p.pos != order.closes;
    } else if (order.opening.side == "buy") {
      executed = p.pos == "long" ? std::optional<bool>(true) : worth(long_base_of(order.opening, symbol, p.free_base));
    } else if (p.borrowed_base > 0.0) {
      executed = true;  // the short it opened
    } else if (on(symbol, "buy")) {
      // The long it was sold from: still held, the sell did not go.
      const std::optional<bool> held = worth(long_base(symbol, p.free_base));
      if (held) executed = !*held;
    } else {
      executed = true;  // nothing tells otherwise: its own record stands
    }
  } catch (...) {
    return false;  // an amount that is not a number tells nothing
  }
  if (!executed) return false;
  _unsettled.reset();
  if (!*executed) return true;
  _set(order.closes.empty() ? std::move(order.opening) : LastEntry{});
  return true;
}

void OpeningRecord::end() { _set(LastEntry{}); }

double OpeningRecord::long_base(const std::string& symbol, double held) const {
  return long_base_of(_entry, symbol, held);
}

double OpeningRecord::own_long(const std::string& symbol, double held, const Grid& grid, double price) const {
  const double mine = long_base(symbol, held);
  return mine > 0.0 ? worth_an_order(mine, grid, price) : 0.0;
}

}  // namespace korvex
