/*
 * Checks the engine's pure helpers one table of cases at a time: splitting a symbol into base and
 * quote, putting a value on a step grid with double arithmetic and with 28-digit decimal
 * arithmetic, raising a small debt's cover to the pair's least order, spotting a take-profit
 * filling at the current price, reading percentages, computing the base still owed, and reading
 * what an opening order's reply says was executed. Each case runs under SCOPED_TRACE, so a failure
 * names the case that broke.
 */
#include "trader_engine/helpers.hpp"

#include "platform/error.hpp"
#include "trader_engine/replies.hpp"
#include "trader_engine/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvex {
namespace {

TEST(ParseSymbolParts, SplitsOffTheFirstKnownQuoteElseTheLastFourCharacters) {
  struct Case {
    const char* symbol;
    const char* base;
    const char* quote;
  };
  // A known quote at the end is split off; otherwise the last four characters are the quote. A
  // symbol of four characters or fewer is all quote with an empty base. Lower case still matches,
  // and the last four of "É1234" are counted in characters, so the two-byte É stays whole in the
  // base.
  const Case cases[] = {
      {"BTCUSDC", "BTC", "USDC"}, {"ETHBTC", "ETH", "BTC"},   {"BTCFDUSD", "BTC", "FDUSD"},
      {"SOLXYZW", "SOL", "XYZW"}, {"USDT", "", "USDT"},       {"", "", ""},
      {"btcusdc", "btc", "usdc"}, {"XRPEUR", "XRP", "EUR"},   {"BNBETH", "BNB", "ETH"},
      {"ABC", "", "ABC"},         {"BTCTUSD", "BTC", "TUSD"}, {"É1234", "É", "1234"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    const auto [base, quote] = _parse_symbol_parts(c.symbol);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(quote, c.quote);
  }
}

TEST(FloorToStep, TruncatesOrRoundsUpExactlyOnTheDecimalGrid) {
  struct Case {
    double value;
    double step;
    double floor;
    double ceil;
  };
  // Floor goes toward zero and ceil away from it, as -2.5 shows with -2.0 and -3.0. A step of zero
  // or below returns the value as it was, and so does 1e308 on a 1e-10 step, whose quotient would
  // overflow.
  const Case cases[] = {
      {1.23456, 0.001, 1.234, 1.235},
      // On the grid stays on the grid, though the double quotient falls a hair short
      // (0.3 / 0.1 is 2.9999999999999996, 0.02487 / 0.00001 is 2486.9999999999995).
      {0.3, 0.1, 0.3, 0.3},
      {0.02487, 0.00001, 0.02487, 0.02487},
      {1.99, 0.00001, 1.99, 1.99},
      {0.00999, 0.001, 0.009, 0.01},
      {0.024845, 0.00001, 0.02484, 0.02485},
      {-2.5, 1.0, -2.0, -3.0},
      {5.0, 0.0, 5.0, 5.0},
      {5.0, -1.0, 5.0, 5.0},
      {0.4995, 0.001, 0.499, 0.5},
      {0.0004, 0.001, 0.0, 0.001},
      {0.5 * 1.001, 0.001, 0.5, 0.501},
      {0.01622376 * 0.999, 0.00001, 0.0162, 0.01621},
      {1e308, 1e-10, 1e308, 1e308},
  };
  for (const auto& c : cases) {
    // std::to_string prints six decimals, so the trace shows small steps rounded; the comparisons
    // use the exact doubles.
    SCOPED_TRACE(std::to_string(c.value) + " step " + std::to_string(c.step));
    EXPECT_EQ(_floor_to_step(c.value, c.step), c.floor);
    EXPECT_EQ(_ceil_to_step(c.value, c.step), c.ceil);
  }
  const double inf = std::numeric_limits<double>::infinity();
  // Unlike _quantize_to_step, these helpers throw Error on a NaN or infinite value or step instead
  // of returning the value.
  EXPECT_THROW((void)_floor_to_step(std::nan(""), 0.1), Error);
  EXPECT_THROW((void)_floor_to_step(inf, 0.1), Error);
  EXPECT_THROW((void)_ceil_to_step(1.0, inf), Error);
  EXPECT_THROW((void)_ceil_to_step(1.0, std::nan("")), Error);
}

TEST(DustClearingQuantity, RaisesTheCoverOfADebtTooSmallForAnOrderToThePairsLeast) {
  struct Case {
    const char* name;
    double debt;
    engine_values::Grid grid;  ///< step, tick, least quantity, least value
    double price;
    double qty;
  };
  const engine_values::Grid btc{0.00001, 0.01, 0.00001, 5.0};
  // A result of zero means the cover already makes an order, or that nothing can be raised: no
  // debt, no price, or no least. In the least-quantity case, 0.0004 × 1.001 / 0.999 = 0.0004008
  // rounds up to 0.0005, under the least 0.001, so it is raised to 0.001.
  const Case cases[] = {
      // 0.00004 covers it, worth 2.45: raised to 5 / 61234.567 = 0.0000816..., up a step.
      {"below the least value", 0.00003957, btc, 61234.567, 0.00009},
      {"below the least quantity", 0.0004, {0.0001, 0.01, 0.001, 0.0}, 100.0, 0.001},
      // 0.0005 × 1.001 / 0.999 up to 0.0006, worth 6: raised to the larger least,
      // 6.5 / 10000 = 0.00065, up a step.
      {"both leasts: the larger", 0.0005, {0.0001, 0.01, 0.0002, 6.5}, 10000.0, 0.0007},
      // The least value is checked at an average price that may lie above the last:
      // a cover worth the least exactly, 0.00005 at 100000, is raised to 1 % over it,
      // 5.05 / 100000 = 0.0000505, up a step; one worth 1 % more is an order.
      {"at the least value: within its margin", 0.00004, btc, 100000.0, 0.00006},
      {"1 % over the least value: an order", 0.00004, btc, 101000.0, 0.0},
      {"an order's worth: none", 0.0002, btc, 61234.567, 0.0},
      {"no debt", 0.0, btc, 61234.567, 0.0},
      {"no price", 0.00003957, btc, 0.0, 0.0},
      {"no least: any cover is an order", 0.00000001, {0.00000001, 0.01, 0.0, 0.0}, 61234.567, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double qty = _dust_clearing_quantity(c.debt, c.grid, c.price);
    EXPECT_DOUBLE_EQ(qty, c.qty);
    // Any raised quantity must pass the same minimum check the guard applies, at the same price.
    if (qty > 0.0) {
      EXPECT_TRUE(engine_values::meets_minimum(c.grid, qty, c.price));
    }
  }
}

TEST(TakeProfitFillingAt, ATakeProfitFilledInPartWithThePriceAtOrPastItsLimit) {
  const Json orders = Json::parse(R"([
    {"side":"SELL","type":"LIMIT_MAKER","price":"62214.32","stopPrice":"0","origQty":"0.01622","executedQty":"0.00973"},
    {"side":"BUY","type":"TAKE_PROFIT_LIMIT","price":"60254.82","stopPrice":"60254.82","origQty":"0.4985",
     "executedQty":"0"}
  ])");
  const Json triggered = Json::parse(
      R"([{"side":"BUY","type":"TAKE_PROFIT","price":"0","stopPrice":"60254.82","executedQty":"0.2"}])");
  struct Case {
    const char* name;
    const Json& orders;
    const char* side;
    double price;
    bool filling;
  };
  // A take-profit counts as filling when part of it is executed and the price has reached its
  // limit: at or above it for a sell, at or below for a buy. When the limit price is 0, the stop
  // price is used instead. An order with nothing executed, or a reply that is not a list, gives
  // false.
  const Case cases[] = {
      {"a sell at its limit", orders, "SELL", 62214.32, true},
      {"a sell past it", orders, "SELL", 62300.0, true},
      {"a sell back below it", orders, "SELL", 62214.31, false},
      {"no price", orders, "SELL", 0.0, false},
      {"a buy not filled yet", orders, "BUY", 60000.0, false},
      {"a buy without a limit: its stop", triggered, "BUY", 60254.82, true},
      {"a buy back above it", triggered, "BUY", 60254.83, false},
      {"not a list", Json::object(), "SELL", 62214.32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(take_profit_filling_at(c.orders, c.side, c.price), c.filling);
  }
  const Json stop = Json::parse(R"([{"side":"SELL","type":"STOP_LOSS_LIMIT","price":"60000","executedQty":"0.1"}])");
  EXPECT_FALSE(take_profit_filling_at(stop, "SELL", 62000.0));  // a stop-loss is not a take-profit
  const Json unreadable = Json::parse(R"([{"side":"SELL","type":"LIMIT","price":"x","executedQty":"0.1"}, 7])");
  // An unreadable price and a non-object element are skipped rather than thrown on.
  EXPECT_FALSE(take_profit_filling_at(unreadable, "SELL", 62000.0));
}

TEST(QuantizeToStep, RoundsOnTheDecimalGridWithTwentyEightDigits) {
  struct Case {
    double value;
    double step;
    double down;
    double up;
  };
  // Expected values from exact decimal arithmetic at 28 significant digits.
  const Case cases[] = {
      {100.123456, 0.01, 100.12, 100.13},
      {0.3, 0.1, 0.3, 0.3},
      {-1.25, 0.1, -1.2, -1.3},
      {12.5, 0.5, 12.5, 12.5},
      {5.0, 0.0, 5.0, 5.0},
      {7.0, -1.0, 7.0, 7.0},
      {99.0495, 0.1, 99.0, 99.1},
      {102.051, 0.1, 102.0, 102.1},
      {202.0, 0.1, 202.0, 202.0},
      {196.0, 0.1, 196.0, 196.0},
      {0.30000000000000004, 0.1, 0.3, 0.4},
      {2.675, 0.01, 2.67, 2.68},  // the shortest text 2.675, not the double below it
      {5.0, 10.0, 0.0, 10.0},
      {-5.0, 10.0, -0.0, -10.0},
      {1e-07, 3e-08, 9e-08, 1.2e-07},
      {0.00012345, 1e-05, 0.00012, 0.00013},
      // A quotient of exactly 29 digits ending in 5 (…187.5): the tie goes to the even
      // 28th digit, so rounding down gives …188 steps.
      {3e+19, 1.099511627776e-08, 3e+19, 3e+19},
      {-3e+19, 1.099511627776e-08, -3e+19, -3e+19},
      // 30-digit quotients keep 28 significant digits.
      {1e+20, 3e-10, 1e+20, 1e+20},
      {-1e+20, 3e-10, -1e+20, -1e+20},
      {9.87654321e+25, 0.003, 9.87654321e+25, 9.87654321e+25},
      {123456.789, 1e-22, 123456.789, 123456.789},
      // Quotients a hair from a whole number: at 28 digits they are whole, so both
      // modes keep the value (exact arithmetic would move one step).
      {945753250896.694, 0.10275018955540587, 945753250896.694, 945753250896.694},
      {9329265704643.893, 0.10275018955540587, 9329265704643.893, 9329265704643.893},
      {-9329265704643.893, 0.10275018955540587, -9329265704643.893, -9329265704643.893},
      {7670490612983.138, 0.24921267834850477, 7670490612983.138, 7670490612983.138},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " step " + std::to_string(c.step));
    EXPECT_EQ(_quantize_to_step(c.value, c.step, ROUND_DOWN), c.down);
    EXPECT_EQ(_quantize_to_step(c.value, c.step, ROUND_UP), c.up);
  }
}

TEST(QuantizeToStep, GivesTheValueBackWhenItCannotWork) {
  const double inf = std::numeric_limits<double>::infinity();
  // Unlike the floor and ceil helpers, this one returns the value unchanged when the value or step
  // is infinite or NaN.
  EXPECT_EQ(_quantize_to_step(inf, 0.1, ROUND_DOWN), inf);
  EXPECT_EQ(_quantize_to_step(1.25, inf, ROUND_UP), 1.25);
  EXPECT_EQ(_quantize_to_step(1.25, std::nan(""), ROUND_UP), 1.25);
  // A NaN never compares equal, so std::isnan checks that the NaN came back.
  EXPECT_TRUE(std::isnan(_quantize_to_step(std::nan(""), 0.1, ROUND_DOWN)));
}

TEST(Pct, ReadsHalfAPercentAndMoreAsPercentAndLessAsAFraction) {
  struct Case {
    Json v;
    double expected;
  };
  // A magnitude of 0.5 or more is a percentage and is divided by 100, so 0.5 gives 0.005 while
  // 0.49 stays 0.49. Strings are trimmed, any % signs are dropped and exponents are read. Anything
  // unreadable, non-finite, null or an array gives 0.
  const Case cases[] = {
      {0.8, 0.008},
      {"0.8%", 0.008},
      {" 0.8 % ", 0.008},
      {1.2, 0.012},
      {0.5, 0.005},
      {0.49, 0.49},
      {"0.3%", 0.3},  // the mark itself does not force the division
      {-2, -0.02},
      {-0.6, -0.006},
      {100, 1.0},
      {" 2 ", 0.02},
      {"1e0", 0.01},
      {0, 0.0},
      {"abc", 0.0},
      {"", 0.0},
      {"%", 0.0},
      {"0.8%%", 0.008},
      {"nan", 0.0},
      {"inf", 0.0},
      {nullptr, 0.0},
      {Json::array({1}), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.dump());
    EXPECT_DOUBLE_EQ(_pct(c.v), c.expected);
  }
}

TEST(OwedBase, IsTheBaseDebtLessTheBaseHeldFreeOfOrdersNeverBelowZero) {
  struct Case {
    double borrowed;
    double unlocked;
    double locked;
    double owed;
  };
  // The owed base is the borrowed base less the unlocked base, floored at zero: 0.5 − 0.2 = 0.3,
  // and 0.1 − 0.2 gives 0. Locked base is counted in free_base but never reduces the debt.
  const Case cases[] = {
      {0.5, 0.0, 0.0, 0.5},    {0.5, 0.2, 0.0, 0.3},  // base held before the sell
      {0.1, 0.2, 0.0, 0.0},    {0.0, 0.0, 0.0, 0.0},  // nothing borrowed
      {0.5, 0.0, 0.3, 0.5},                           // base an order holds does not repay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.borrowed) + " " + std::to_string(c.unlocked) + " " + std::to_string(c.locked));
    DebtPosition p;
    p.borrowed_base = c.borrowed;
    p.unlocked_base = c.unlocked;
    p.free_base = c.unlocked + c.locked;
    EXPECT_DOUBLE_EQ(owed_base(p), c.owed);
  }
}

TEST(OpeningReply, ExecutedInPartWhenTheExchangeEndedItWithSomeLeft) {
  struct Case {
    const char* reply;
    bool in_part;
  };
  // Only an ended status counts: EXPIRED, EXPIRED_IN_MATCH or CANCELED with executedQty below
  // origQty, including none executed. Both quantities must be present, and a reply that is no
  // object gives false.
  const Case cases[] = {
      {R"({"origQty":"0.01624","executedQty":"0.01","status":"EXPIRED"})", true},
      {R"({"origQty":"0.01624","executedQty":"0","status":"EXPIRED_IN_MATCH"})", true},
      {R"({"origQty":"0.01624","executedQty":"0.01","status":"CANCELED"})", true},
      {R"({"origQty":"0.01624","executedQty":"0.01624","status":"EXPIRED"})", false},  // all of it
      {R"({"origQty":"0.01624","executedQty":"0.01","status":"PARTIALLY_FILLED"})", false},  // not ended
      {R"({"origQty":"0.01624","executedQty":"0.01624","status":"FILLED"})", false},
      {R"({"executedQty":"0.01","status":"EXPIRED"})", false},  // of how much, not said
      {R"({"origQty":"0.01624","status":"EXPIRED"})", false},    // how much, not said
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(engine_values::read_opening_reply(Json::parse(c.reply), "BTC").executed_in_part(), c.in_part);
  }
}

TEST(OpeningReply, ExecutedNothingOnlyWhenTheExchangeEndedItWithNoneExecuted) {
  struct Case {
    const char* reply;
    bool nothing;
  };
  // True only when the status has ended the order (expired, cancelled or rejected) and executedQty
  // reads as zero. A missing or unreadable quantity, or an order that may still fill, gives false.
  const Case cases[] = {
      {R"({"orderId":1,"executedQty":"0.00000000","status":"EXPIRED"})", true},
      {R"({"orderId":1,"executedQty":"0","status":"EXPIRED_IN_MATCH"})", true},
      {R"({"orderId":1,"executedQty":"0","status":"CANCELED"})", true},
      {R"({"orderId":1,"executedQty":"0","status":"REJECTED"})", true},
      {R"({"orderId":1,"executedQty":"0.001","status":"EXPIRED"})", false},  // filled in part
      {R"({"orderId":1,"executedQty":"0","status":"NEW"})", false},          // may still fill
      {R"({"orderId":1,"status":"EXPIRED"})", false},                        // not said
      {R"({"orderId":1,"executedQty":"x","status":"EXPIRED"})", false},
      {R"({"orderId":1,"executedQty":"0.01","status":"FILLED"})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(engine_values::read_opening_reply(Json::parse(c.reply), "BTC").executed_nothing(), c.nothing);
  }
}

}  // namespace
}  // namespace korvex
