#include "trader_engine/opening_record.hpp"

#include "platform/error.hpp"
#include "trader_engine/values.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace korvex {
namespace {

using engine_values::Grid;

/// Step 0.00001, least value 5 (in quote); prices around 40,000.
const Grid kGrid{0.00001, 0.01, 0.00001, 5.0};

TEST(OpeningRecord, ALongIsTheBaseHeldAboveWhatTheAccountHeldWhenItsOpeningWentOut) {
  struct Case {
    const char* name;
    double held_before;  ///< when the opening went out
    double bought;       ///< what the fill left the account
    double held;         ///< what it holds now
    double long_base;    ///< the engine's, unstepped
    double own_long;     ///< on the step, when worth an order at 40,000
  };
  const Case cases[] = {
      {"nothing held before", 0.0, 0.02484513, 0.02484513, 0.02484513, 0.02484},
      {"the user's coins before", 0.5, 0.02484513, 0.52484513, 0.02484513, 0.02484},
      {"a step on the grid", 0.5, 0.02484, 0.52484, 0.02484, 0.02484},
      // A take-profit filled in part: what is left of the long.
      {"part of it sold", 0.5, 0.02484513, 0.50149513, 0.00149513, 0.00149},
      // Its close (or a never-executed buy) leaves only what was there before.
      {"sold, a remainder below a step", 0.5, 0.02484513, 0.50000513, 0.00000513, 0.0},
      {"never executed", 0.5, 0.02484513, 0.5, 0.0, 0.0},
      {"some of the user's coins sold too", 0.5, 0.02484513, 0.4, 0.0, 0.0},
      // Base the user adds later is not the long's.
      {"coins added after it", 0.5, 0.02484513, 1.0, 0.02484513, 0.02484},
      // Dust before the opening (0.4 USDC) counts with the long, so all of it goes.
      {"dust before", 0.00001, 0.02484513, 0.02485513, 0.02485513, 0.02485},
      {"dust before, coins added after", 0.00001, 0.02484513, 1.0, 0.02485513, 0.02485},
      // Worth less than an order, though above zero: not a long.
      {"a remainder worth less than an order", 0.5, 0.02484513, 0.50010513, 0.00010513, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningRecord record;
    record.opening_sent("BTCUSDC", "buy", 40000.0, 0.02487, c.held_before, kGrid);
    record.opening_filled(40000.0, c.bought);
    EXPECT_EQ(record.long_base("BTCUSDC", c.held), c.long_base);
    EXPECT_EQ(record.own_long("BTCUSDC", c.held, kGrid, 40000.0), c.own_long);
  }
}

TEST(OpeningRecord, OnlyABuyOnThePairIsALongAndAnAnswerWithoutAQuantityIsNotCapped) {
  OpeningRecord record;
  EXPECT_EQ(record.long_base("BTCUSDC", 1.0), 0.0);
  record.opening_sent("BTCUSDC", "sell", 40000.0, 0.5, 0.0, kGrid);
  EXPECT_EQ(record.long_base("BTCUSDC", 1.0), 0.0);
  record.opening_sent("BTCUSDC", "buy", 40000.0, 0.5, 0.2, kGrid);
  EXPECT_EQ(record.long_base("ETHUSDC", 1.0), 0.0);
  record.opening_filled(40000.0, 0.0);  // a reply without `executedQty`
  EXPECT_EQ(record.long_base("BTCUSDC", 1.0), 0.8);
}

/// A long bought at 40,100 on BTCUSDC: 0.02484513 BTC above the user's 0.5.
OpeningRecord long_record() {
  OpeningRecord record;
  record.opening_sent("BTCUSDC", "buy", 40000.0, 0.02487, 0.5, kGrid);
  record.opening_filled(40100.0, 0.02484513);
  return record;
}

/// The record is of `side` (nullptr: none) with `entry` and `qty`.
void expect_record(const OpeningRecord& record, const char* side, double entry, double qty) {
  const LastEntry& e = record.entry();
  if (side == nullptr) {
    EXPECT_EQ(e.symbol, std::nullopt);
    EXPECT_EQ(e.side, std::nullopt);
  } else {
    EXPECT_EQ(e.symbol, "BTCUSDC");
    EXPECT_EQ(e.side, side);
  }
  EXPECT_EQ(e.entry, entry);
  EXPECT_EQ(e.qty, qty);
}

TEST(OpeningRecord, AnOrderChangesTheRecordOnlyOnceItIsKnownToHaveExecuted) {
  struct Case {
    const char* name;
    void (*then)(OpeningRecord&);
    const char* side;  ///< of the record after it; nullptr: none
    double entry;
    double qty;
    bool unsettled;
  };
  const Case cases[] = {
      {"the long as filled", [](OpeningRecord&) {}, "buy", 40100.0, 0.02484513, false},
      {"an opening filled",
       [](OpeningRecord& r) {
         r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.52484513, kGrid);
         r.opening_filled(39010.0, 2.0);
       },
       "sell", 39010.0, 2.0, false},
      {"an opening refused",
       [](OpeningRecord& r) {
         r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.52484513, kGrid);
         r.refused();
       },
       "buy", 40100.0, 0.02484513, false},
      {"an opening whose answer was lost",
       [](OpeningRecord& r) { r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.52484513, kGrid); }, "buy",
       40100.0, 0.02484513, true},
      {"its close, not yet settled", [](OpeningRecord& r) { r.close_sent("BTCUSDC", "long"); }, "buy", 40100.0,
       0.02484513, true},
      {"its close refused",
       [](OpeningRecord& r) {
         r.close_sent("BTCUSDC", "long");
         r.refused();
       },
       "buy", 40100.0, 0.02484513, false},
      // A fill that no order of this record's awaits changes nothing.
      {"a fill after the close",
       [](OpeningRecord& r) {
         r.close_sent("BTCUSDC", "long");
         r.opening_filled(39000.0, 1.0);
       },
       "buy", 40100.0, 0.02484513, true},
      {"ended by the monitor", [](OpeningRecord& r) { r.end(); }, nullptr, 0.0, 0.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningRecord record = long_record();
    c.then(record);
    expect_record(record, c.side, c.entry, c.qty);
    EXPECT_EQ(record.unsettled("BTCUSDC"), c.unsettled);
  }
  // A refused opening leaves what the account held before the long as it was.
  OpeningRecord record = long_record();
  record.opening_sent("BTCUSDC", "buy", 39000.0, 1.0, 0.52484513, kGrid);
  record.refused();
  EXPECT_EQ(record.long_base("BTCUSDC", 0.52484513), 0.02484513);
}

TEST(OpeningRecord, AnOrderWhoseAnswerWasLostIsSettledByTheAccount) {
  // Accounts at 40,000 with the user's 0.5 BTC: as the long above left it, without it,
  // and with a debt.
  const DebtPosition long_held{"flat", 0.0, 0.0, 0.52484513, 10.0, 0.52484513};
  const DebtPosition theirs{"flat", 0.0, 0.0, 0.5, 1000.0, 0.5};
  const DebtPosition dust_above{"flat", 0.0, 0.0, 0.5001, 1000.0, 0.5001};  // 4 USDC more
  const DebtPosition long_by_debt{"long", 0.0, 894.0, 0.52484513, 0.0, 0.52484513};
  const DebtPosition short_by_debt{"short", 2.0, 0.0, 0.5, 80000.0, 0.5};
  const auto buy_sent = [](OpeningRecord& r) { r.opening_sent("BTCUSDC", "buy", 40000.0, 0.02487, 0.5, kGrid); };
  const auto sell_sent = [](OpeningRecord& r) { r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.5, kGrid); };
  struct Case {
    const char* name;
    bool from_long;                    ///< the long above stands; else no record
    std::function<void(OpeningRecord&)> send;
    DebtPosition account;
    double price;
    bool filters;  ///< the pair's filters can be read
    bool told;
    const char* side;  ///< of the record after it; nullptr: none
    double entry;
    double qty;
  };
  const auto close_long = [](OpeningRecord& r) { r.close_sent("BTCUSDC", "long"); };
  const auto close_short = [](OpeningRecord& r) {
    r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.5, kGrid);
    r.opening_filled(39000.0, 2.0);
    r.close_sent("BTCUSDC", "short");
  };
  const Case cases[] = {
      // A close, by the debt alone: nothing else is needed.
      {"a long's close, still long", true, close_long, long_by_debt, 0.0, false, true, "buy", 40100.0, 0.02484513},
      {"a long's close, flat", true, close_long, theirs, 0.0, false, true, nullptr, 0.0, 0.0},
      {"a short's close, still short", false, close_short, short_by_debt, 0.0, false, true, "sell", 39000.0, 2.0},
      {"a short's close, flat", false, close_short, theirs, 0.0, false, true, nullptr, 0.0, 0.0},
      // A buy: its record has the trade's price and the quantity sent.
      {"a buy, long by its debt", false, buy_sent, long_by_debt, 0.0, false, true, "buy", 40000.0, 0.02487},
      {"a buy, its base held", false, buy_sent, long_held, 40000.0, true, true, "buy", 40000.0, 0.02487},
      {"a buy, nothing above", false, buy_sent, theirs, 0.0, false, true, nullptr, 0.0, 0.0},
      {"a buy, less than an order above", false, buy_sent, dust_above, 40000.0, true, true, nullptr, 0.0, 0.0},
      {"a buy, no price", false, buy_sent, long_held, 0.0, true, false, nullptr, 0.0, 0.0},
      {"a buy, the filters unread", false, buy_sent, long_held, 40000.0, false, false, nullptr, 0.0, 0.0},
      // A sell: a base debt is its short; the long it was sold from, still held, is not.
      {"a sell, a base debt", true, sell_sent, short_by_debt, 0.0, false, true, "sell", 39000.0, 2.0},
      {"a sell, the long held", true, sell_sent, long_held, 40000.0, true, true, "buy", 40100.0, 0.02484513},
      {"a sell, the long gone", true, sell_sent, theirs, 0.0, false, true, "sell", 39000.0, 2.0},
      {"a sell, the long held, no price", true, sell_sent, long_held, 0.0, true, false, "buy", 40100.0, 0.02484513},
      {"a sell without a long before", false, sell_sent, theirs, 0.0, false, true, "sell", 39000.0, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningRecord record = c.from_long ? long_record() : OpeningRecord{};
    c.send(record);
    int reads = 0;
    const auto grid = [&]() -> Grid {
      ++reads;
      if (!c.filters) throw Error("exchange filters unread");
      return kGrid;
    };
    // Another pair's account settles nothing.
    EXPECT_TRUE(record.settle("ETHUSDC", c.account, c.price, grid));
    ASSERT_TRUE(record.unsettled("BTCUSDC"));

    EXPECT_EQ(record.settle("BTCUSDC", c.account, c.price, grid), c.told);
    EXPECT_EQ(record.unsettled("BTCUSDC"), !c.told);
    if (!c.told) {
      expect_record(record, c.from_long ? "buy" : nullptr, c.from_long ? 40100.0 : 0.0,
                    c.from_long ? 0.02484513 : 0.0);
      continue;
    }
    expect_record(record, c.side, c.entry, c.qty);
    EXPECT_LE(reads, 1);
  }
}

TEST(OpeningRecord, EveryChangeOfTheRecordForgetsWhatWasToldAboutTheLastPosition) {
  const auto told = [](OpeningRecord& r) {
    r.notes.tp_left_out = true;
    r.notes.below_minimum = true;
    r.notes.not_placed = PositionNotes::NotPlaced{"BTCUSDC", true, 0.1, 39680.0, false, 100.0};
  };
  const auto forgotten = [](const OpeningRecord& r) {
    return !r.notes.tp_left_out && !r.notes.below_minimum && !r.notes.not_placed;
  };
  const DebtPosition long_by_debt{"long", 0.0, 894.0, 0.02484513, 0.0, 0.02484513};
  const DebtPosition flat{"flat", 0.0, 0.0, 0.0, 1000.0, 0.0};
  const auto grid = [] { return kGrid; };
  OpeningRecord record;
  told(record);
  record.opening_sent("BTCUSDC", "buy", 40000.0, 0.02487, 0.0, kGrid);
  EXPECT_FALSE(forgotten(record));  // nothing changed yet
  record.opening_filled(40000.0, 0.02484513);
  EXPECT_TRUE(forgotten(record));
  // Orders that did not execute change nothing.
  told(record);
  record.close_sent("BTCUSDC", "long");
  record.refused();
  record.close_sent("BTCUSDC", "long");
  record.settle("BTCUSDC", long_by_debt, 40000.0, grid);
  EXPECT_FALSE(forgotten(record));
  record.close_sent("BTCUSDC", "long");
  record.settle("BTCUSDC", flat, 40000.0, grid);
  EXPECT_TRUE(forgotten(record));
  told(record);
  record.end();
  EXPECT_TRUE(forgotten(record));
}

}  // namespace
}  // namespace korvex
