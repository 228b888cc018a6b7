// Openings against the fake exchange in its strict mode, whose borrow limit can be what
// the account may still borrow now: a reversal sized after its close, a short's
// opening protection for what it owes, a trade that sends no order, and a market
// order that executed nothing.

#include "strict_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kMaxBorrowable = "GET /sapi/v1/margin/maxBorrowable";

double amount(Units u) { return static_cast<double>(u) / 1e8; }

/// 1,000 USDC in an isolated account at 10×: the exchange lends what the account may
/// still borrow now.
StrictMarketSetup leveraged_account() {
  StrictMarketSetup s;
  s.quote_free = "1000";
  s.leverage = "10";
  return s;
}

class StrictOpenTest : public StrictTradeTest {
 protected:
  void SetUp() override {
    StrictTradeTest::SetUp();
    settings["leverage"] = 9.0;  // the safety cut: 0.91 of what the exchange lends
  }

  /// A market whose borrow limits the engine reads itself.
  StrictMarket& leveraged_market(StrictMarketSetup setup = leveraged_account()) {
    market_ = std::make_unique<StrictMarket>(tls_fake, setup);
    Access::cached(trader()) = BorrowLimitCache{};
    return *market_;
  }

  void prefetch() { Access::prefetch(trader(), "BTCUSDC"); }

  /// What a flat account of the equity the account has now may borrow after the
  /// safety cut, in quote: equity × 9 × 0.91.
  static double flat_limit_quote(const StrictMarket& m, double price) {
    const StrictAsset b = m.base();
    const StrictAsset q = m.quote();
    const double equity = amount(q.free + q.locked - q.borrowed - q.interest) +
                          amount(b.free + b.locked - b.borrowed - b.interest) * price;
    return equity * 9.0 * 0.91;
  }

  /// The quantity of the opening line that starts with `prefix`, or -1.
  double opened_qty(const std::string& prefix) {
    for (const auto& line : log()) {
      if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
    }
    return -1.0;
  }
};

// ---------------------------------------------------------------- borrow limits after the close

TEST_F(StrictOpenTest, TheLeveragedMarketLendsWhatTheAccountMayStillBorrowAndRefusesMore) {
  StrictMarket& m = leveraged_market();
  BinanceMarginClient cli = client();
  // 1,000 USDC of equity at 10×: 9,000 USDC, or that at the price in BTC.
  EXPECT_DOUBLE_EQ(cli.max_borrowable("USDC", "BTCUSDC", true), 9000.0);
  EXPECT_DOUBLE_EQ(cli.max_borrowable("BTC", "BTCUSDC", true), 0.1469758);
  EXPECT_THROW(cli.borrow_repay("USDC", "9000.01", "BORROW", true, "BTCUSDC"), Error);
  EXPECT_THAT(m.refused(), Contains(::testing::HasSubstr("Exceeding the account's maximum borrowable limit.")));
  EXPECT_EQ(m.quote().borrowed, 0);

  // A market buy that would borrow more than that is refused and books nothing.
  EXPECT_THROW((void)cli.market_buy_qty("BTCUSDC", 0.17, true, true, true), Error);
  EXPECT_EQ(m.quote().borrowed, 0);
  EXPECT_EQ(m.base().free, 0);

  // Borrowed in part, it lends the rest.
  (void)cli.borrow_repay("USDC", "4000", "BORROW", true, "BTCUSDC");
  EXPECT_DOUBLE_EQ(cli.max_borrowable("USDC", "BTCUSDC", true), 5000.0);
}

TEST_F(StrictOpenTest, AFailedReadOfTheLimitsAfterTheCloseIsLoggedAndTheTradeGoesOnWithTheCache) {
  StrictMarket& m = leveraged_market();
  prefetch();
  trade("buy");
  prefetch();  // while the long is open
  const double cached_base = Access::cached(trader()).max_base;
  tls_fake.queue("GET", "/sapi/v1/margin/maxBorrowable", CannedReply{503, "busy"});

  trade("sell");

  EXPECT_EQ(count_starting("⚠️ maxBorrowable on-demand FAIL — "), 1);
  EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
  EXPECT_LE(amount(m.base().borrowed), cached_base);
  EXPECT_TRUE(Access::cached(trader()).read_while_open);  // read again at the next trade
}

TEST_F(StrictOpenTest, AReversalIsSizedFromWhatTheAccountMayBorrowAfterItsClose) {
  const double price = 61234.567;
  StrictMarket& m = leveraged_market();
  prefetch();
  trade("buy");
  ASSERT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=BUY")));

  // While the long is open the exchange lends little more; the limits read now are
  // what the reversal finds in its cache.
  prefetch();
  trade("sell");
  ASSERT_THAT(log(), Contains(StartsWith("✅ CLOSE LONG OK")));
  ASSERT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
  const double flat_base = flat_limit_quote(m, price) / price;
  EXPECT_NEAR(amount(m.base().borrowed), flat_base, 0.2 * flat_base);
  EXPECT_EQ(m.quote().borrowed, 0);

  prefetch();
  trade("buy");
  ASSERT_THAT(log(), Contains(StartsWith("✅ CLOSE SHORT OK")));
  ASSERT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
  const double flat_quote = flat_limit_quote(m, price);
  EXPECT_NEAR(amount(m.quote().borrowed), flat_quote, 0.2 * flat_quote);
  EXPECT_EQ(m.base().borrowed, 0);
  EXPECT_THAT(m.refused(), IsEmpty());
}

TEST_F(StrictOpenTest, AnOpeningFromFlatReadsTheLimitsAgainUnlessTheyWereReadFlatWithNoPositionSince) {
  struct Case {
    const char* name;
    bool long_closed_by_its_stop;  ///< a long was opened and closed since the prefetch
    bool prefetch_while_open;      ///< and the limits were read again while it was open
    long limit_requests;
  };
  const Case cases[] = {
      {"read while flat", false, false, 0},
      {"read while a long was open", true, true, 2},
      // Read for the long's own opening, before it existed: its stop-loss lost money,
      // and the exchange now lends less than it did then.
      {"read before a long that its stop-loss closed", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    StrictMarket& m = leveraged_market();
    std::string price = "61234.567";
    prefetch();
    if (c.long_closed_by_its_stop) {
      trade("buy");
      if (c.prefetch_while_open) prefetch();
      price = "60744.69";  // its stop-loss fills: the account is flat again
      m.set_price(price);
      ASSERT_EQ(m.quote().borrowed, 0);
      ASSERT_THAT(m.open_orders(), IsEmpty());
    }
    const double flat_quote = flat_limit_quote(m, std::stod(price));
    tls_fake.clear();

    trade("buy");

    EXPECT_EQ(sent(kMaxBorrowable), c.limit_requests);
    EXPECT_EQ(count_starting("📦 maxBorrowable on-demand"), c.limit_requests / 2);
    // Never more than the safety cut of what the exchange lends the account now.
    EXPECT_LE(amount(m.quote().borrowed), flat_quote);
    EXPECT_NEAR(amount(m.quote().borrowed), flat_quote, 0.02 * flat_quote);
    EXPECT_THAT(m.refused(), IsEmpty());
  }
}

TEST_F(StrictOpenTest, AReversalOfAPositionTheMonitorSawOpenReadsTheLimitsOnlyAfterItsClose) {
  StrictMarket& m = leveraged_market();
  prefetch();
  trade("buy");
  arm();
  Access::tick_position_monitor(trader());  // it sees the long
  ASSERT_EQ(Access::pos_last(trader()).pos, "long");
  Access::cached(trader()) = BorrowLimitCache{};  // nothing cached for the pair
  tls_fake.clear();

  trade("sell");

  EXPECT_EQ(sent(kMaxBorrowable), 2);
  EXPECT_EQ(count_starting("📦 maxBorrowable on-demand"), 1);
  const double flat_base = flat_limit_quote(m, 61234.567) / 61234.567;
  EXPECT_NEAR(amount(m.base().borrowed), flat_base, 0.2 * flat_base);
}

// ---------------------------------------------------------------- a short's opening protection

TEST_F(StrictOpenTest, ASellOfTheAccountsOwnBaseOwesNothingAndPlacesNoProtectiveBuy) {
  settings["auto_borrow"] = false;
  StrictMarketSetup setup;
  setup.quote_free = "1000";
  StrictMarket& m = market(setup);
  trade("buy");  // bought with the account's own quote: no debt
  ASSERT_EQ(m.quote().borrowed, 0);
  ASSERT_GT(m.base().free + m.base().locked, 0);

  trade("sell");

  EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
  EXPECT_EQ(count("⚠️ SL/TP non piazzati: nessun debito BTC da coprire"), 1);
  EXPECT_THAT(m.open_orders(), IsEmpty());
  const Units held_after_sell = m.base().free + m.base().locked;
  // The price dips through where a short's take-profit would rest: nothing is bought.
  m.set_price("60000");
  m.set_price("59000");
  EXPECT_EQ(m.base().free + m.base().locked, held_after_sell);
  EXPECT_EQ(m.base().borrowed, 0);
  EXPECT_THAT(m.refused(), IsEmpty());
}

TEST_F(StrictOpenTest, AShortOfBaseHeldAndBorrowedIsProtectedForItsDebtAndTheGuardLeavesItBe) {
  StrictMarketSetup setup;
  setup.quote_free = "1000";
  setup.base_free = "0.01";
  setup.max_base = "0.02";
  StrictMarket& m = market(setup);
  arm();

  trade("sell");

  // 0.03 less half a percent is 0.02984 sold on the grid, of which 0.01984 borrowed:
  // the cover of that debt is 0.01984 × 1.001 / 0.999 = 0.019879..., rounded up to the
  // step (the cover of what was sold would be 0.02991).
  ASSERT_THAT(log(), Contains("🔴 OPEN SELL — qty=0.029840 BTC (ALL)"));
  ASSERT_EQ(m.base().borrowed, units("0.01984"));
  const auto placed = m.open_orders();
  ASSERT_EQ(placed.size(), 2u);
  for (const auto& order : placed) {
    EXPECT_EQ(order.side, "BUY");
    EXPECT_EQ(order.qty, units("0.01988"));
  }

  tls_fake.clear();
  clear_log();
  run_for(60);

  expect_left_in_place(m, placed);
}

// ---------------------------------------------------------------- a trade that sends no order

TEST_F(StrictOpenTest, ASecondBuyWithNothingLeftToSpendLeavesTheLongsOcoResting) {
  settings["auto_borrow"] = false;
  StrictMarketSetup setup;
  setup.quote_free = "1000";
  setup.min_notional = "10";
  StrictMarket& m = market(setup);
  trade("buy");  // 994.45 USDC of the account's own: no debt, so the position reads flat
  const auto placed = m.open_orders();
  ASSERT_EQ(placed.size(), 2u);
  clock.advance(60s);
  tls_fake.clear();

  trade("buy");

  // The long's base is held: already long (and the 5.55 USDC left, less half a
  // percent, are below the pair's least value all the same).
  expect_left_in_place(m, placed);
  EXPECT_EQ(count_starting("✅ BUY ignorato: già LONG (BTC "), 1);
  EXPECT_THAT(m.refused(), IsEmpty());
}

TEST_F(StrictOpenTest, ABuyWhileTheAccountHoldsTheLongItBoughtWithItsOwnFundsIsAlreadyLong) {
  // 5,000 USDC of the account's own buy 0.08124 BTC, 0.08115876 held after the
  // commission: no debt, so the position reads flat; 25.30 USDC stay, above the pair's
  // least value.
  settings["auto_borrow"] = false;
  StrictMarketSetup setup;
  setup.quote_free = "5000";
  StrictMarket& m = market(setup);
  arm();
  signal("buy");
  const auto placed = m.open_orders();
  ASSERT_EQ(placed.size(), 2u);
  ASSERT_GT(m.quote().free, units("20"));
  run_for(60);
  tls_fake.clear();
  clear_log();

  signal("buy");

  expect_left_in_place(m, placed);
  EXPECT_EQ(count("✅ BUY ignorato: già LONG (BTC 0.08115000 in portafoglio, senza debito)."), 1);

  // A "sell" still sells that base (without borrowing: no more).
  run_for(1);
  clear_log();
  signal("sell");
  EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=SELL")));
  EXPECT_LT(m.base().free + m.base().locked, units("0.001"));  // all but the half percent kept back
  EXPECT_THAT(m.refused(), IsEmpty());

  // Once that long is gone (here: sold by hand), a "buy" opens again.
  fresh_engine();
  StrictMarket& again = market(setup);
  arm();
  signal("buy");
  BinanceMarginClient cli = client();
  cli.cancel_open_orders("BTCUSDC", true);
  (void)cli.close_long_sell("BTCUSDC", 0.08115, true, true);
  run_for(1);
  clear_log();
  signal("buy");
  EXPECT_THAT(log(), Contains(StartsWith("✅ OPEN OK — side=BUY")));
  EXPECT_EQ(again.open_orders().size(), 2u);
}

// ---------------------------------------------------------------- an opening that executed nothing

TEST_F(StrictOpenTest, AnOpeningMarketOrderThatExpiredUnfilledIsReportedAsNotOpened) {
  settings["email_enabled"] = true;
  int senders = 0;
  email_sender = [&senders](const Settings&) -> EmailSender {
    ++senders;
    throw Error("no notice expected");
  };
  StrictMarket& m = market(flat_account());
  m.expire_next_market_order();

  trade("buy");

  const auto lines = log();
  EXPECT_THAT(lines, Contains(StartsWith("🟢 OPEN BUY — qty=")));
  EXPECT_THAT(lines, Not(Contains(StartsWith("✅ OPEN OK"))));
  EXPECT_THAT(lines, Contains(::testing::MatchesRegex("❌ OPEN FAIL: order [0-9]+ EXPIRED, executedQty 0")));
  EXPECT_EQ(senders, 0);
  EXPECT_EQ(Access::last_entry(trader()).symbol, std::nullopt);
  EXPECT_NE(trader().get_ui_state().last_action, "OPEN BUY");
  EXPECT_EQ(sent("POST /sapi/v1/margin/order/oco"), 0);
  EXPECT_THAT(m.open_orders(), IsEmpty());
  EXPECT_EQ(m.quote().borrowed, 0);
  EXPECT_EQ(m.base().free, 0);
}

}  // namespace
}  // namespace korvex::testing
