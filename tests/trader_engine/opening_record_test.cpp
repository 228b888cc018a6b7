#include "trader_engine/opening_record.hpp"

#include "trader_engine/values.hpp"

#include <gtest/gtest.h>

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

TEST(OpeningRecord, ARefusalPutsBackWhatStoodBeforeTheOrder) {
  const auto long_record = [] {
    OpeningRecord record;
    record.opening_sent("BTCUSDC", "buy", 40000.0, 0.02487, 0.5, kGrid);
    record.opening_filled(40100.0, 0.02484513);
    return record;
  };
  struct Case {
    const char* name;
    void (*then)(OpeningRecord&);
    const char* side;  ///< of the record after it; nullptr: none
    double entry;
    double qty;
  };
  const Case cases[] = {
      {"the long as filled", [](OpeningRecord&) {}, "buy", 40100.0, 0.02484513},
      {"an opening refused",
       [](OpeningRecord& r) {
         r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.52484513, kGrid);
         r.refused();
       },
       "buy", 40100.0, 0.02484513},
      {"an opening whose answer was lost",
       [](OpeningRecord& r) {
         r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.52484513, kGrid);
         r.answered();
       },
       "sell", 39000.0, 2.0},
      {"an opening lost, then a later refusal", [](OpeningRecord& r) {
         r.opening_sent("BTCUSDC", "sell", 39000.0, 2.0, 0.52484513, kGrid);
         r.answered();
         r.refused();
       },
       "sell", 39000.0, 2.0},
      {"its close", [](OpeningRecord& r) { r.close_sent(); }, nullptr, 0.0, 0.0},
      {"its close answered", [](OpeningRecord& r) {
         r.close_sent();
         r.answered();
         r.refused();
       },
       nullptr, 0.0, 0.0},
      {"its close refused",
       [](OpeningRecord& r) {
         r.close_sent();
         r.refused();
       },
       "buy", 40100.0, 0.02484513},
      {"ended by the monitor",
       [](OpeningRecord& r) {
         r.end();
         r.refused();
       },
       nullptr, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpeningRecord record = long_record();
    c.then(record);
    const LastEntry& e = record.entry();
    if (c.side == nullptr) {
      EXPECT_EQ(e.symbol, std::nullopt);
      EXPECT_EQ(e.side, std::nullopt);
    } else {
      EXPECT_EQ(e.symbol, "BTCUSDC");
      EXPECT_EQ(e.side, c.side);
    }
    EXPECT_EQ(e.entry, c.entry);
    EXPECT_EQ(e.qty, c.qty);
  }
  // A refused opening puts back what the account held before the long too.
  OpeningRecord record = long_record();
  record.opening_sent("BTCUSDC", "buy", 39000.0, 1.0, 0.52484513, kGrid);
  record.refused();
  EXPECT_EQ(record.long_base("BTCUSDC", 0.52484513), 0.02484513);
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
  OpeningRecord record;
  told(record);
  record.opening_sent("BTCUSDC", "buy", 40000.0, 0.02487, 0.0, kGrid);
  EXPECT_TRUE(forgotten(record));
  told(record);
  record.opening_filled(40000.0, 0.02484513);
  EXPECT_TRUE(forgotten(record));
  told(record);
  record.close_sent();
  EXPECT_TRUE(forgotten(record));
  told(record);
  record.refused();
  EXPECT_TRUE(forgotten(record));
  told(record);
  record.answered();  // nothing changed
  EXPECT_FALSE(forgotten(record));
  record.end();
  EXPECT_TRUE(forgotten(record));
}

}  // namespace
}  // namespace korvex
