/*
 * Tests the borrow-limit cache and the prefetch that fills it ahead of each five-minute UTC
 * boundary. BorrowLimitTest arms the engine and drives single scheduler steps on the manual clock
 * against a fake exchange, whose maxBorrowable handler answers from the per-asset `limits` map. In
 * the last ten seconds before a boundary, one step asks the quote limit, then the base limit, the
 * price and the account. It then cuts both limits by a safety factor derived from the leverage
 * setting and marks that boundary as done. OnDemandTest calls `_ensure_cached` directly with a
 * client that is already synchronised, so only maxBorrowable calls show up.
 */
#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"
#include "platform/iso_time.hpp"
#include "platform/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The signed endpoint whose requests the tests count. Each successful fetch asks it twice, quote
// asset first and base asset second.
constexpr const char* kMaxBorrowable = "/sapi/v1/margin/maxBorrowable";
// First log line of a prefetch: the engine's client synchronises with the exchange clock before
// asking anything, because the fixture resets that clock in SetUp.
constexpr const char* kTimeSyncOk = "⏱️ Time sync OK (cache 5m).";

// Each boundary is rounded up, never down: a time exactly on a mark maps to itself, while one
// microsecond past it moves to the next mark. The cases also cover rolling over an hour, a day and
// a year, and a time before the epoch.
TEST(ComputeNext5mBoundary, RoundsUpToTheNextFiveMinuteMarkInUtc) {
  const std::pair<WallTime, WallTime> cases[] = {
      {utc_time(2026, 3, 2, 12, 3, 20, 500000), utc_time(2026, 3, 2, 12, 5)},
      {utc_time(2026, 3, 2, 12, 5, 0, 0), utc_time(2026, 3, 2, 12, 5)},
      {utc_time(2026, 3, 2, 12, 5, 0, 1), utc_time(2026, 3, 2, 12, 10)},
      {utc_time(2026, 3, 2, 12, 5, 1), utc_time(2026, 3, 2, 12, 10)},
      {utc_time(2026, 3, 2, 12, 55, 30), utc_time(2026, 3, 2, 13, 0)},
      {utc_time(2026, 3, 2, 23, 57, 10), utc_time(2026, 3, 3, 0, 0)},
      {utc_time(2026, 12, 31, 23, 59, 59, 999999), utc_time(2027, 1, 1, 0, 0)},
      {utc_time(2026, 3, 2, 12, 4, 59, 999999), utc_time(2026, 3, 2, 12, 5)},
      {utc_time(1969, 12, 31, 23, 58, 1), utc_time(1970, 1, 1, 0, 0)},
  };
  for (const auto& [now, expected] : cases) {
    // Labels any failure with the input time, since the cases share one assertion.
    SCOPED_TRACE(iso_text_utc(now));
    EXPECT_EQ(TraderEngine::_compute_next_5m_boundary(now), expected);
  }
}

class BorrowLimitTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Answers with the `amount` of the asked asset. `limits.at` throws for an asset missing from
    // the map, so a test that asks a new base asset must add it first. The computed limits use
    // only `amount`; `borrowLimit` never shows in the results.
    fake.on("GET", kMaxBorrowable, [this](const SeenRequest& r) {
      std::lock_guard<std::mutex> lock(mutex);
      return CannedReply{200, Json{{"amount", limits.at(r.param("asset"))}, {"borrowLimit", "999"}}.dump()};
    });
    fake.on("GET", "/api/v3/ticker/price", CannedReply{200, R"({"symbol":"BTCUSDC","price":"65000.00"})"});
    // Free USDC of 100 and no debt give the "est_eq: 100.00 USDC" and "pos=FLAT" seen in the
    // portfolio log line.
    const std::string isolated = R"({"assets":[{"symbol":"BTCUSDC",
        "baseAsset":{"asset":"BTC","borrowed":"0","interest":"0","free":"0","locked":"0"},
        "quoteAsset":{"asset":"USDC","borrowed":"0","interest":"0","free":"100","locked":"0"}}]})";
    fake.on("GET", "/sapi/v1/margin/isolated/account", CannedReply{200, isolated});
    fake.on("GET", "/sapi/v1/margin/account", CannedReply{200, R"({"userAssets":[
        {"asset":"USDC","borrowed":"0","interest":"0","free":"100","locked":"0"}]})"});
  }

  /// Armed and connected at 12:03:00; the log, the counters and the requests cleared.
  void arm() {
    // The clock still stands at the fixture's 12:03:00. Clearing the log and both counters leaves
    // only what the following steps do.
    engine().enable_trading(true);
    clear_log();
    settings_calls = 0;
    site_calls = 0;
  }
  /// One scheduler step at `t`.
  void pass_at(WallTime t) {
    // Runs only the scheduler step, not the monitor or signal intake of a full pass.
    clock.set(t);
    Access::tick_scheduler(engine());
  }
  size_t limit_requests() const { return fake.requests(kMaxBorrowable).size(); }

  // Per-asset amounts served by the fake. Tests may add entries or change them before the fetch.
  std::map<std::string, std::string> limits{{"USDC", "1000"}, {"BTC", "0.1"}, {"ETH", "2.5"}};
};

TEST_F(BorrowLimitTest, PrefetchesOnceInTheLastTenSecondsBeforeEachBoundary) {
  arm();
  // 12:04:49.9 is a tenth of a second before the window: no request at all. The next boundary is
  // nevertheless computed and stored.
  pass_at(utc_time(2026, 3, 2, 12, 4, 49, 900000));
  EXPECT_THAT(fake.requests(), IsEmpty());
  EXPECT_EQ(Access::next_sync(engine()), utc_time(2026, 3, 2, 12, 5));

  // 12:04:50 opens the window for 12:05. One prefetch makes two maxBorrowable requests and records
  // 12:05 as done.
  pass_at(utc_time(2026, 3, 2, 12, 4, 50));
  EXPECT_EQ(limit_requests(), 2u);
  EXPECT_EQ(Access::did_prefetch_for(engine()), utc_time(2026, 3, 2, 12, 5));

  // Steps every 200 ms up to and including the boundary itself; the recorded mark keeps them all
  // from fetching again.
  for (WallTime t = utc_time(2026, 3, 2, 12, 4, 50, 200000); t <= utc_time(2026, 3, 2, 12, 5); t += 200ms) {
    pass_at(t);
  }
  EXPECT_EQ(limit_requests(), 2u);

  // Once past 12:05, the target moves to 12:10 and the done mark is cleared. Nothing is fetched
  // until the next window opens at 12:09:50.
  pass_at(utc_time(2026, 3, 2, 12, 5, 0, 100000));
  EXPECT_EQ(Access::next_sync(engine()), utc_time(2026, 3, 2, 12, 10));
  EXPECT_FALSE(Access::did_prefetch_for(engine()).has_value());
  EXPECT_EQ(limit_requests(), 2u);
  pass_at(utc_time(2026, 3, 2, 12, 9, 50));
  EXPECT_EQ(limit_requests(), 4u);
}

TEST_F(BorrowLimitTest, APrefetchAsksQuoteLimitBaseLimitPriceAndAccountAndLogs) {
  arm();
  pass_at(utc_time(2026, 3, 2, 12, 4, 50));
  // The order is fixed: time sync, quote limit, base limit, price, isolated account. The
  // `isolatedSymbol` parameter appears because the default mode is isolated.
  EXPECT_THAT(fake.calls(), ElementsAre("GET /api/v3/time",
                                        "GET /sapi/v1/margin/maxBorrowable asset=USDC&isolatedSymbol=BTCUSDC",
                                        "GET /sapi/v1/margin/maxBorrowable asset=BTC&isolatedSymbol=BTCUSDC",
                                        "GET /api/v3/ticker/price symbol=BTCUSDC",
                                        "GET /sapi/v1/margin/isolated/account symbols=BTCUSDC"));
  for (const auto& r : fake.requests()) {
    // `rfind` at position 0 is a prefix test: only `/sapi/` requests must carry a valid signature
    // and the API key header.
    if (r.path.rfind("/sapi/", 0) != 0) continue;
    EXPECT_TRUE(fake.signature_valid(r)) << r.path;
    EXPECT_EQ(r.headers.at("x-mbx-apikey"), "test-key");
  }
  EXPECT_THAT(log(), ElementsAre(kTimeSyncOk,
                                 "📦 Prefetch maxBorrowable OK (safety -9.00%) — BTC:0.091000  USDC:910.00",
                                 "📊 Prefetch Portfolio BTCUSDC — pos=FLAT price=65000.00000000 | free: BTC 0.000000 "
                                 "USDC 100.00 | debt: BTC 0.000000 USDC 0.00 | est_eq: 100.00 USDC"));
  const BorrowLimitCache& c = Access::cached(engine());
  EXPECT_EQ(c.symbol, "BTCUSDC");
  EXPECT_EQ(c.base, "BTC");
  EXPECT_EQ(c.quote, "USDC");
  // 0.1 × 0.91 = 0.091: leverage 9 gives a factor of 1 − 9/100, logged as "-9.00%".
  EXPECT_EQ(c.max_base, 0.1 * 0.91);
  EXPECT_EQ(c.max_quote, 1000.0 * 0.91);
  EXPECT_EQ(settings_calls, 3);  // the pass, the prefetch, the safety factor
}

TEST_F(BorrowLimitTest, AFailedPrefetchIsNotRepeatedBeforeTheNextBoundary) {
  arm();
  // Only the first maxBorrowable reply fails, so the quote request of this window gets a 500.
  // Later requests fall back to the handler from SetUp.
  fake.queue("GET", kMaxBorrowable, CannedReply{500, R"({"code":-1,"msg":"down"})"});
  pass_at(utc_time(2026, 3, 2, 12, 4, 50));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kTimeSyncOk);
  EXPECT_THAT(lines[1], StartsWith("❌ Prefetch maxBorrowable ERR — "));
  EXPECT_THAT(lines[1], HasSubstr("500"));
  EXPECT_EQ(limit_requests(), 1u);  // the base asset is not asked after the quote failed
  // A failed prefetch leaves the cache empty, yet the boundary still counts as done.
  EXPECT_FALSE(Access::cached(engine()).symbol.has_value());
  EXPECT_EQ(Access::cached(engine()).max_base, 0.0);

  // Steps every 7 s through the rest of the window and the quiet time after it, then one step a
  // tenth of a second before the 12:10 window. None of them may retry.
  for (WallTime t = utc_time(2026, 3, 2, 12, 4, 50, 200000); t < utc_time(2026, 3, 2, 12, 9, 50); t += 7s) pass_at(t);
  pass_at(utc_time(2026, 3, 2, 12, 9, 49, 900000));
  EXPECT_EQ(limit_requests(), 1u);
  // The next window retries: the one failed request plus the two successful ones make three.
  pass_at(utc_time(2026, 3, 2, 12, 9, 50));
  EXPECT_EQ(limit_requests(), 3u);
  EXPECT_EQ(Access::cached(engine()).symbol, "BTCUSDC");
}

TEST_F(BorrowLimitTest, AFailedPriceReadStillLogsThePortfolioWithoutPrice) {
  arm();
  // The price reply now fails for both readers. The portfolio line then leaves out the price and
  // the estimated equity.
  fake.on("GET", "/api/v3/ticker/price", CannedReply{503, "busy"});
  pass_at(utc_time(2026, 3, 2, 12, 4, 50));
  EXPECT_EQ(fake.requests("/api/v3/ticker/price").size(), 2u);  // the prefetch's, then the snapshot's own
  EXPECT_THAT(log(), ElementsAre(kTimeSyncOk,
                                 "📦 Prefetch maxBorrowable OK (safety -9.00%) — BTC:0.091000  USDC:910.00",
                                 "📊 Prefetch Portfolio BTCUSDC — pos=FLAT | free: BTC 0.000000 USDC 100.00 | "
                                 "debt: BTC 0.000000 USDC 0.00"));
}

TEST_F(BorrowLimitTest, ArmingOrConnectingWithinTheLastTenSecondsPrefetchesAtOnce) {
  // While disarmed the step returns before reading the settings, and `next_sync` stays unset.
  pass_at(utc_time(2026, 3, 2, 12, 4, 51));  // disarmed: nothing, not even a settings read
  site_connected = false;
  engine().enable_trading(true);
  // Armed but offline: still no settings read and no boundary computed.
  pass_at(utc_time(2026, 3, 2, 12, 4, 53));  // offline: nothing
  EXPECT_EQ(settings_calls, 0);
  EXPECT_FALSE(Access::next_sync(engine()).has_value());
  site_connected = true;
  // Connecting at 12:04:55, inside the window, fetches at once instead of waiting for the next
  // boundary.
  pass_at(utc_time(2026, 3, 2, 12, 4, 55));
  EXPECT_EQ(limit_requests(), 2u);
}

TEST_F(BorrowLimitTest, DisarmingAndReArmingInTheWindowDoesNotPrefetchAgain) {
  arm();
  pass_at(utc_time(2026, 3, 2, 12, 4, 50));
  // The clock is moved without a step so that disarming happens at 12:04:52, inside the same
  // window.
  clock.set(utc_time(2026, 3, 2, 12, 4, 52));
  engine().enable_trading(false);
  pass_at(utc_time(2026, 3, 2, 12, 4, 54));
  engine().enable_trading(true);
  pass_at(utc_time(2026, 3, 2, 12, 4, 56));
  pass_at(utc_time(2026, 3, 2, 12, 4, 59));
  // The mark for 12:05 survives disarming and re-arming, so the window yields only the first
  // prefetch.
  EXPECT_EQ(limit_requests(), 2u);
}

TEST_F(BorrowLimitTest, AWindowSpentElsewhereGetsNoPrefetch) {
  arm();
  pass_at(utc_time(2026, 3, 2, 12, 4, 45));
  // No step fell inside 12:04:50–12:05:00. A late step after the boundary does not catch up on the
  // missed prefetch.
  pass_at(utc_time(2026, 3, 2, 12, 5, 3));  // the worker was busy in between
  EXPECT_EQ(limit_requests(), 0u);
  pass_at(utc_time(2026, 3, 2, 12, 9, 50));
  EXPECT_EQ(limit_requests(), 2u);
}

TEST_F(BorrowLimitTest, ThePairIsTheSymbolSettingUpperCased) {
  struct Case {
    Json symbol;  // discarded: key missing
    const char* pair;
    const char* base;
  };
  // A missing or empty symbol setting falls back to BTCUSDC. The base is what remains after the
  // USDC quote, e.g. "ethusdc" becomes pair ETHUSDC with base ETH.
  const Case cases[] = {
      {Json(Json::value_t::discarded), "BTCUSDC", "BTC"},
      {"", "BTCUSDC", "BTC"},
      {"ethusdc", "ETHUSDC", "ETH"},
      {"\u00e9thusdc", "\u00c9THUSDC", "\u00c9TH"},  // letters of every script are upper-cased
  };
  // Without this entry, the fake's `limits.at` would throw when the base asset is asked.
  limits["\u00c9TH"] = "1";
  arm();
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pair);
    Settings s = default_settings();
    if (c.symbol.is_discarded()) {
      s.erase("symbol");
    } else {
      s["symbol"] = c.symbol;
    }
    set_settings(s);
    fake.clear();
    // Case i steps at 12:04:50 + 5 min × i, so every case lands in a fresh window whose boundary
    // has not been marked.
    pass_at(utc_time(2026, 3, 2, 12, 4, 50) + 5min * i);
    const auto reqs = fake.requests(kMaxBorrowable);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].param("isolatedSymbol"), c.pair);
    EXPECT_EQ(reqs[1].param("asset"), c.base);
    ASSERT_EQ(fake.requests("/api/v3/ticker/price").size(), 1u);
    EXPECT_EQ(fake.requests("/api/v3/ticker/price")[0].param("symbol"), c.pair);
  }
}

TEST_F(BorrowLimitTest, OnlyTheExactIsolatedModeIsIsolated) {
  struct Case {
    Json mode;  // null: key missing
    bool isolated;
  };
  // Only the exact lowercase "isolated", or a missing key, selects isolated mode; other casings
  // and "cross" fall to cross margin.
  const Case cases[] = {{nullptr, true}, {"isolated", true}, {"Isolated", false}, {"ISOLATED", false}, {"cross", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.dump());
    Settings s = default_settings();
    if (c.mode.is_null()) {
      s.erase("margin_mode");
    } else {
      s["margin_mode"] = c.mode;
    }
    set_settings(s);
    fake.clear();
    Access::prefetch(engine(), "BTCUSDC");
    const auto reqs = fake.requests(kMaxBorrowable);
    ASSERT_EQ(reqs.size(), 2u);
    // In cross mode the quote request carries no `isolatedSymbol`, and the snapshot reads the
    // cross account instead of the isolated one.
    EXPECT_EQ(reqs[0].has_param("isolatedSymbol"), c.isolated);
    EXPECT_EQ(fake.requests("/sapi/v1/margin/isolated/account").size(), c.isolated ? 1u : 0u);
    EXPECT_EQ(fake.requests("/sapi/v1/margin/account").size(), c.isolated ? 0u : 1u);
  }
}

TEST_F(BorrowLimitTest, AMissingKeyOrSecretStopsThePrefetchWithALine) {
  for (const char* key : {"api_key", "api_secret"}) {
    SCOPED_TRACE(key);
    Settings s = default_settings();
    // An empty key or an empty secret is enough to stop the prefetch before any request.
    s[key] = "";
    set_settings(s);
    clear_log();
    Access::prefetch(engine(), "BTCUSDC");
    EXPECT_THAT(log(), ElementsAre("⚠️ Prefetch: API/Secret mancanti."));
  }
  Settings s = default_settings();
  s.erase("api_secret");
  set_settings(s);
  arm();
  // A missing secret stops the prefetch the same way, once in each window. Not even the time
  // request goes out.
  pass_at(utc_time(2026, 3, 2, 12, 4, 50));
  pass_at(utc_time(2026, 3, 2, 12, 9, 50));
  EXPECT_THAT(log(), ElementsAre("⚠️ Prefetch: API/Secret mancanti.", "⚠️ Prefetch: API/Secret mancanti."));
  EXPECT_THAT(fake.requests(), IsEmpty());
}

TEST_F(BorrowLimitTest, AnErrorBeforeTheGuardedPartReachesTheLoopAndTheBoundaryStaysMarked) {
  arm();
  // The pass reads the settings once and the prefetch a second time: that one fails.
  settings_hook = [this] {
    // `arm()` reset the counter to 0: the scheduler step's read is call 1 and the prefetch's read
    // is call 2.
    if (settings_calls == 2) throw Error("form gone");
  };
  clock.set(utc_time(2026, 3, 2, 12, 4, 50));
  // A full pass is needed here because the error is caught and logged by the pass loop, not inside
  // the prefetch.
  Access::run_pass(engine());
  EXPECT_THAT(log(), ElementsAre("❌ Engine error: form gone"));
  // The boundary was marked before the failing read, so the retry at 12:04:55 in the same window
  // sends nothing.
  EXPECT_EQ(Access::did_prefetch_for(engine()), utc_time(2026, 3, 2, 12, 5));
  settings_hook = nullptr;
  pass_at(utc_time(2026, 3, 2, 12, 4, 55));
  EXPECT_THAT(fake.requests(), IsEmpty());
}

TEST_F(BorrowLimitTest, TheSafetyFactorCutsTheLeverageSetting) {
  struct Case {
    Json leverage;  // discarded: key missing
    double factor;
    double leverage_out;
  };
  // Factor = 1 − leverage/100, with leverage clamped to at most 99. Numeric strings with spaces
  // are parsed, and "inf" clamps to 99. Missing, zero, negative, NaN, non-numeric, boolean, null
  // and array values give factor 1 and leverage 0.
  const Case cases[] = {
      {Json(Json::value_t::discarded), 1.0, 0.0},
      {9, 0.91, 9.0},
      {9.0, 0.91, 9.0},
      {" 9 ", 0.91, 9.0},
      {150, 0.010000000000000009, 99.0},
      {250, 0.010000000000000009, 99.0},
      {-5, 1.0, 0.0},
      {-3, 1.0, 0.0},
      {"abc", 1.0, 0.0},
      {"", 1.0, 0.0},
      {nullptr, 1.0, 0.0},
      {false, 1.0, 0.0},
      {0, 1.0, 0.0},
      {"nan", 1.0, 0.0},
      {"inf", 0.010000000000000009, 99.0},
      {Json::array({5}), 1.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leverage.dump());
    Settings s = default_settings();
    if (c.leverage.is_discarded()) {
      s.erase("leverage");
    } else {
      s["leverage"] = c.leverage;
    }
    set_settings(s);
    const auto [factor, leverage] = Access::safety_factor(engine());
    EXPECT_EQ(factor, c.factor);
    EXPECT_EQ(leverage, c.leverage_out);
  }
}

TEST_F(BorrowLimitTest, TheLineShowsTheClampedCut) {
  Settings s = default_settings();
  s["leverage"] = 250;
  set_settings(s);
  Access::prefetch(engine(), "BTCUSDC");
  const auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  // Leverage 250 clamps to 99, so the line shows "-99.00%" and the limits are scaled by 1 − 0.99
  // in floating point.
  EXPECT_EQ(lines[1], "📦 Prefetch maxBorrowable OK (safety -99.00%) — BTC:" + fixed_text(0.1 * 0.010000000000000009, 6) +
                          "  USDC:" + fixed_text(1000 * 0.010000000000000009, 2));
  EXPECT_EQ(Access::cached(engine()).max_quote, 1000 * 0.010000000000000009);
}

class OnDemandTest : public BorrowLimitTest {
 protected:
  void SetUp() override {
    BorrowLimitTest::SetUp();
    // Syncing here, then clearing requests and log, keeps a time request and the sync line out of
    // what the tests observe.
    cli.sync_time();  // the caller's client is synchronised already
    fake.clear();
    clear_log();
  }
  BinanceMarginClient cli = client();
};

TEST_F(OnDemandTest, ACachedPairWithABaseLimitNeedsNoCall) {
  // Same pair with a non-zero base limit: the cache counts as filled, so there are no requests, no
  // log line and not even a settings read.
  Access::cached(engine()) = BorrowLimitCache{"BTCUSDC", "BTC", "USDC", 0.003, 0.0};
  Access::ensure_cached(engine(), cli, "BTCUSDC", true);
  EXPECT_THAT(fake.requests(), IsEmpty());
  EXPECT_THAT(log(), IsEmpty());
  EXPECT_EQ(settings_calls, 0);
}

TEST_F(OnDemandTest, FetchesForAnotherPairWithTheCallersClient) {
  Access::cached(engine()) = BorrowLimitCache{"BTCUSDC", "BTC", "USDC", 0.003, 7.0};
  // Another pair forces a fetch through the caller's client. With `is_isolated` false, neither
  // request carries `isolatedSymbol`. ETH's 2.5 × 0.91 gives 2.275.
  Access::ensure_cached(engine(), cli, "ETHUSDC", false);
  EXPECT_THAT(fake.calls(), ElementsAre("GET /sapi/v1/margin/maxBorrowable asset=USDC",
                                        "GET /sapi/v1/margin/maxBorrowable asset=ETH"));
  EXPECT_THAT(log(), ElementsAre("📦 maxBorrowable on-demand (safety -9.00%) — ETH:2.275000  USDC:910.00"));
  const BorrowLimitCache& c = Access::cached(engine());
  EXPECT_EQ(c.symbol, "ETHUSDC");
  EXPECT_EQ(c.base, "ETH");
  EXPECT_EQ(c.quote, "USDC");
  EXPECT_EQ(c.max_base, 2.5 * 0.91);
  EXPECT_EQ(c.max_quote, 1000 * 0.91);
}

TEST_F(OnDemandTest, AZeroBaseLimitIsFetchedAtEveryCall) {
  limits["BTC"] = "0";
  // A zero base limit never counts as cached: two calls fetch both limits each time, making four
  // requests.
  Access::ensure_cached(engine(), cli, "BTCUSDC", true);
  Access::ensure_cached(engine(), cli, "BTCUSDC", true);
  EXPECT_EQ(limit_requests(), 4u);
  EXPECT_EQ(Access::cached(engine()).symbol, "BTCUSDC");
  EXPECT_EQ(Access::cached(engine()).max_base, 0.0);
}

TEST_F(OnDemandTest, AFailureIsLoggedAndLeavesTheCache) {
  Access::cached(engine()) = BorrowLimitCache{"ETHUSDC", "ETH", "USDC", 1.0, 2.0};
  // The quote request succeeds and the base request fails, so a half-done fetch must leave the old
  // ETHUSDC cache as it was.
  fake.queue("GET", kMaxBorrowable, CannedReply{200, R"({"amount":"500"})"});
  fake.queue("GET", kMaxBorrowable, CannedReply{400, R"({"code":-3045,"msg":"no borrowable"})"});
  Access::ensure_cached(engine(), cli, "BTCUSDC", true);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("⚠️ maxBorrowable on-demand FAIL — "));
  EXPECT_THAT(lines[0], HasSubstr("no borrowable"));
  const BorrowLimitCache& c = Access::cached(engine());
  EXPECT_EQ(c.symbol, "ETHUSDC");
  EXPECT_EQ(c.max_base, 1.0);
  EXPECT_EQ(c.max_quote, 2.0);
}

}  // namespace
}  // namespace korvex::testing
