/*
 * Tests how the engine reads a margin position from the exchange's account by its debts, against a
 * fake exchange that answers canned replies by method and path. The isolated read takes one pair's
 * row and the cross read takes per-asset rows, and both turn out the same DebtPosition. Each test
 * also checks the exact requests sent. The snapshot tests check the portfolio log line built from
 * the same read, including the price fallback to the ticker and the single warning line when the
 * account read fails.
 */
#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kIsolatedPath = "/sapi/v1/margin/isolated/account";
constexpr const char* kCrossPath = "/sapi/v1/margin/account";
constexpr const char* kTickerPath = "/api/v3/ticker/price";

// SetUp syncs the client's time before it clears the fake and the log, so whatever the sync sent
// or logged stays out of each test's expectations.
class PositionTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    cli.sync_time();
    fake.clear();
    clear_log();
  }
  // is_isolated picks the isolated or the cross account endpoint; the pair, base and quote are
  // always BTCUSDC, BTC and USDC.
  DebtPosition read(bool is_isolated) {
    return Access::position_by_debt(engine(), cli, "BTCUSDC", is_isolated, "BTC", "USDC");
  }
  // Snapshots always read the isolated account; a price of zero or below makes the engine ask the
  // ticker, as the tests below show.
  void snapshot(double price, const std::string& tag) {
    Access::snapshot(engine(), cli, "BTCUSDC", true, "BTC", "USDC", price, tag);
  }
  /// An isolated reply with one BTCUSDC row.
  void isolated_account(const char* base_asset, const char* quote_asset) {
    // base_asset and quote_asset are raw JSON text spliced into the reply, so callers pass whole
    // objects such as {"free":"0.01"}.
    fake.on("GET", kIsolatedPath,
            CannedReply{200, std::string(R"({"assets":[{"symbol":"BTCUSDC","baseAsset":)") + base_asset +
                                 R"(,"quoteAsset":)" + quote_asset + "}]}"});
  }

  BinanceMarginClient cli = client();
};

// Cases giving five amounts leave the last DebtPosition field at its default. In "free plus
// locked", 0.5 free and 0.25 locked give 0.75 held and 0.5 free, and the quote's 10.5 and 2 give
// 12.5.
struct PositionCase {
  const char* name;
  const char* reply;
  DebtPosition expected;
};

// Interest counts as debt: the lower-case row's 0.001 borrowed plus 0.0001 interest is 0.0011, a
// short. A quote debt, even beside a base debt, makes a long. With no matching row, the first row
// is read, and "data" stands in when "assets" is empty.
TEST_F(PositionTest, ReadsTheIsolatedPairRow) {
  const PositionCase cases[] = {
      {"data when assets is empty",
       R"({"assets":[],"data":[{"symbol":"BTCUSDC","baseAsset":{"free":"0.5"},"quoteAsset":{"borrowed":"100"}}]})",
       {"long", 0.0, 100.0, 0.5, 0.0, 0.5}},
      {"the first row when none matches",
       R"({"assets":[{"symbol":"ETHUSDC","baseAsset":{"borrowed":"0.2"},"quoteAsset":{"free":"7"}},
                     {"symbol":"SOLUSDC","baseAsset":{"borrowed":"9"}}]})",
       {"short", 0.2, 0.0, 0.0, 7.0}},
      {"the matching row, not the first",
       R"({"assets":[{"symbol":"ETHUSDC","baseAsset":{"borrowed":"0.2"}},
                     {"symbol":"BTCUSDC","quoteAsset":{"free":"3"}}]})",
       {"flat", 0.0, 0.0, 0.0, 3.0}},
      {"a lower-case symbol matches",
       R"({"assets":[{"symbol":"ETHUSDC","baseAsset":{"borrowed":"0.2"}},
                     {"symbol":"btcusdc","baseAsset":{"borrowed":"0.001","interest":"0.0001"}}]})",
       {"short", 0.0011, 0.0, 0.0, 0.0}},
      {"no rows", R"({"assets":[]})", {"flat", 0.0, 0.0, 0.0, 0.0}},
      {"neither list", R"({})", {"flat", 0.0, 0.0, 0.0, 0.0}},
      {"an empty first row", R"({"assets":[{}]})", {"flat", 0.0, 0.0, 0.0, 0.0}},
      {"interest alone makes a long",
       R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"borrowed":"0"},"quoteAsset":{"borrowed":"0","interest":"0.00000001"}}]})",
       {"long", 0.0, 0.00000001, 0.0, 0.0}},
      {"both debts make a long",
       R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"borrowed":"0.1"},"quoteAsset":{"borrowed":"5"}}]})",
       {"long", 0.1, 5.0, 0.0, 0.0}},
      {"free plus locked",
       R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"free":"0.5","locked":"0.25"},
                      "quoteAsset":{"free":"10.5","locked":2}}]})",
       {"flat", 0.0, 0.0, 0.75, 12.5, 0.5}},
      {"empty and null amounts count as zero",
       R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"borrowed":"","interest":null,"free":"0.00120000"},
                      "quoteAsset":null}]})",
       {"flat", 0.0, 0.0, 0.0012, 0.0, 0.0012}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", kIsolatedPath, CannedReply{200, c.reply});
    // Clearing after registering the reply drops only the recorded calls, because the read still
    // gets the canned reply; each case then sees exactly its own request.
    fake.clear();
    EXPECT_EQ(read(true), c.expected);
    EXPECT_THAT(fake.calls_without_time(), ElementsAre("GET /sapi/v1/margin/isolated/account symbols=BTCUSDC"));
  }
}

// Base rows match the asset without regard to case, and a later row for the same asset replaces an
// earlier one. The quote debt adds its interest: 500 + 0.5 = 500.5.
TEST_F(PositionTest, ReadsTheCrossAssetRows) {
  const PositionCase cases[] = {
      {"no base row: the quote debt decides",
       R"({"userAssets":[{"asset":"USDC","borrowed":"500","interest":"0.5","free":"12.5","locked":"0"}]})",
       {"long", 0.0, 500.5, 0.0, 12.5}},
      {"both rows, other assets ignored",
       R"({"userAssets":[{"asset":"BNB","borrowed":"9"},{"asset":"btc","borrowed":"0.01","free":"0.002"},
                         {"asset":"USDC","free":"40","locked":"2"}]})",
       {"short", 0.01, 0.0, 0.002, 42.0, 0.002}},
      {"a later row replaces an earlier one",
       R"({"userAssets":[{"asset":"BTC","borrowed":"1"},{"asset":"BTC","free":"0.3"}]})",
       {"flat", 0.0, 0.0, 0.3, 0.0, 0.3}},
      {"a locked base is held but not free",
       R"({"userAssets":[{"asset":"BTC","free":"0.1","locked":"0.4"},{"asset":"USDC","borrowed":"9000"}]})",
       {"long", 0.0, 9000.0, 0.5, 0.0, 0.1}},
      {"no rows", R"({"userAssets":[]})", {"flat", 0.0, 0.0, 0.0, 0.0}},
      {"no list", R"({"totalNetAssetOfBtc":"0"})", {"flat", 0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("GET", kCrossPath, CannedReply{200, c.reply});
    fake.clear();
    EXPECT_EQ(read(false), c.expected);
    EXPECT_THAT(fake.calls_without_time(), ElementsAre("GET /sapi/v1/margin/account"));
  }
}

// The error text names the bad field or the wrong shape, and an HTTP error such as 418 carries the
// exchange's msg up to the caller.
TEST_F(PositionTest, AMalformedReplyOrAFailedReadReachesTheCaller) {
  const std::pair<const char*, const char*> isolated[] = {
      {R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"borrowed":"abc"}}]})", "borrowed"},
      {R"({"assets":[{"symbol":"BTCUSDC","quoteAsset":{"free":[1]}}]})", "free"},
      {R"(["not", "a", "map"])", "not a map"},
      {R"({"assets":["BTCUSDC"]})", "not a map"},
      {R"({"assets":"BTCUSDC"})", "not a list"},
      {R"({"assets":[{"symbol":"BTCUSDC","baseAsset":"0.1"}]})", "not a map"},
  };
  for (const auto& [reply, text] : isolated) {
    SCOPED_TRACE(reply);
    fake.on("GET", kIsolatedPath, CannedReply{200, reply});
    EXPECT_THAT([&] { (void)read(true); }, ::testing::ThrowsMessage<std::exception>(HasSubstr(text)));
  }
  fake.on("GET", kCrossPath, CannedReply{200, R"({"userAssets":[{"asset":"USDC","borrowed":"x"}]})"});
  EXPECT_THROW((void)read(false), Error);
  fake.on("GET", kCrossPath, CannedReply{418, R"({"code":-1003,"msg":"banned"})"});
  EXPECT_THAT([&] { (void)read(false); }, ::testing::ThrowsMessage<Error>(HasSubstr("banned")));
}

// The bad amount is quoted in the error only up to its first 300 characters, followed by the
// marker bytes, so a megabyte reply cannot fill the message.
TEST_F(PositionTest, AnAmountOfAMegabyteIsQuotedCut) {
  fake.on("GET", kIsolatedPath,
          CannedReply{200, R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"borrowed":")" +
                               std::string(1024 * 1024, 'x') + R"("}}]})"});
  EXPECT_THAT([&] { (void)read(true); },
              ::testing::ThrowsMessage<Error>(::testing::EndsWith(" borrowed is not a number: " +
                                                                  std::string(300, 'x') + "\xE2\x80\xA6")));
}

// Equity is free base at the price plus free quote minus both debts: 0.01 × 650 + 12.5 − 500 =
// −481. pos=LONG comes from the quote debt.
TEST_F(PositionTest, TheSnapshotWithAPriceShowsTheEstimatedEquity) {
  isolated_account(R"({"free":"0.01"})", R"({"free":"12.5","borrowed":"500"})");
  snapshot(650.0, "AfterOpen");
  EXPECT_THAT(log(), ElementsAre("📊 AfterOpen Portfolio BTCUSDC — pos=LONG price=650.00000000 | free: BTC 0.010000 "
                                 "USDC 12.50 | debt: BTC 0.000000 USDC 500.00 | est_eq: -481.00 USDC"));
  EXPECT_THAT(fake.calls_without_time(), ElementsAre("GET /sapi/v1/margin/isolated/account symbols=BTCUSDC"));
}

// Prices of 0 and −3 both lead to a ticker request, and the tag is trimmed. Equity: 0.0005 ×
// 65000.5 + 130.25 − 0.002 × 65000.5 = 32.74925, shown as 32.75.
TEST_F(PositionTest, TheSnapshotAsksForThePriceWhenItHasNone) {
  isolated_account(R"({"borrowed":"0.002","free":"0.0005"})", R"({"free":"130.25"})");
  fake.on("GET", kTickerPath, CannedReply{200, R"({"symbol":"BTCUSDC","price":"65000.5"})"});
  for (double price : {0.0, -3.0}) {
    SCOPED_TRACE(price);
    clear_log();
    fake.clear();
    snapshot(price, "  Before ");
    EXPECT_THAT(log(), ElementsAre("📊 Before Portfolio BTCUSDC — pos=SHORT price=65000.50000000 | free: BTC 0.000500 "
                                   "USDC 130.25 | debt: BTC 0.002000 USDC 0.00 | est_eq: 32.75 USDC"));
    EXPECT_THAT(fake.calls_without_time(), ElementsAre("GET /sapi/v1/margin/isolated/account symbols=BTCUSDC",
                                                       "GET /api/v3/ticker/price symbol=BTCUSDC"));
  }
}

// A failed ticker read drops price and est_eq instead of logging an error. An empty tag leaves no
// leading word, and amounts show six decimals for BTC and two for USDC.
TEST_F(PositionTest, WithoutAPriceTheSnapshotLeavesPriceAndEquityOut) {
  isolated_account(R"({"free":"0.1234565"})", R"({"free":"0.125","borrowed":"0.375"})");
  fake.on("GET", kTickerPath, CannedReply{500, "oops"});
  snapshot(0.0, "");
  EXPECT_THAT(log(), ElementsAre("📊 Portfolio BTCUSDC — pos=LONG | free: BTC 0.123456 USDC 0.12 | debt: BTC 0.000000 "
                                 "USDC 0.38"));
}

// A failed account read ends the snapshot after one warning line that carries the exchange's
// message, and it sends no ticker request.
TEST_F(PositionTest, AFailedAccountReadLogsOneErrorLineAndReturns) {
  fake.on("GET", kIsolatedPath, CannedReply{400, R"({"code":-11001,"msg":"Isolated margin account does not exist."})"});
  snapshot(650.0, "Prefetch");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("⚠️ Portfolio log error: "));
  EXPECT_THAT(lines[0], HasSubstr("Isolated margin account does not exist."));
  EXPECT_THAT(fake.requests(kTickerPath), ::testing::IsEmpty());
}

}  // namespace
}  // namespace korvex::testing
