#pragma once
// A fixture for trades and what follows them, against the fake exchange in its strict
// mode over HTTPS: it keeps the account, takes a commission in the asset bought, fills
// resting orders when the price reaches them and refuses what the exchange refuses.
// The engine runs pass by pass on its manual clock.

#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"
#include "support/strict_market.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex::testing {

using namespace std::chrono_literals;

inline Units units(const char* text) { return StrictMarket::units(text).value(); }

inline const std::string kOrderPath = "/sapi/v1/margin/order";
inline const std::string kOcoPath = "/sapi/v1/margin/order/oco";
inline const std::string kIsolatedAccountPath = "/sapi/v1/margin/isolated/account";
/// The monitor's line for a long gone since its previous pass.
inline const std::string kCloseLine = "✅ POS CHIUSA (DEBT=0) — era LONG (SL/TP o manuale)";

/// The base the account holds, free and locked, on the step of 0.00001.
inline Units base_held_on_step(const StrictMarket& m) {
  const Units all = m.base().free + m.base().locked;
  return all - all % units("0.00001");
}

/// The stop-loss among the open orders, or nothing.
inline std::optional<StrictOrder> resting_stop(const StrictMarket& m) {
  for (const auto& order : m.open_orders()) {
    if (order.type == "STOP_LOSS_LIMIT") return order;
  }
  return std::nullopt;
}

class StrictTradeTest : public EngineTest {
 protected:
  StrictTradeTest() { exchange = &tls_fake; }

  void SetUp() override {
    EngineTest::SetUp();
    mark_clock_synced();
    settings["sl_pct"] = 0.8;
    settings["tp_pct"] = 1.6;
    // No safety cut: the limits a trade reads again after a close are the ones
    // `market` puts in the cache.
    settings["leverage"] = 0.0;
  }

  /// The strict market with this setup, and the borrow limits it answers in the cache.
  StrictMarket& market(StrictMarketSetup setup) {
    market_ = std::make_unique<StrictMarket>(tls_fake, setup);
    Access::forget_filters(trader(), setup.symbol);  // another pair's grid, maybe
    Access::cached(trader()) = BorrowLimitCache{"BTCUSDC", "BTC", "USDC", std::stod(setup.max_base),
                                                std::stod(setup.max_quote)};
    return *market_;
  }

  void trade(const std::string& signal) {
    clear_log();
    Access::execute_trade(trader(), "BTCUSDC", signal);
  }

  /// Every refusal the trade logged.
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (const auto& line : log()) {
      if (line.rfind("❌", 0) == 0 || line.rfind("⚠️", 0) == 0) out.push_back(line);
    }
    return out;
  }

  /// The position is gone as it should go: no debt, nothing open, and no more base
  /// left than a short's cover buys beyond its debt.
  void expect_closed_clean(const StrictMarket& m) {
    EXPECT_EQ(m.quote().borrowed + m.quote().interest, 0);
    EXPECT_EQ(m.base().borrowed + m.base().interest, 0);
    EXPECT_LT(m.base().free, units("0.001"));
    EXPECT_THAT(m.open_orders(), ::testing::IsEmpty());
    EXPECT_EQ(trader().get_ui_state().position, "flat");
  }

  /// A new engine on a new exchange clock, for the next case of a table.
  void fresh_engine() {
    exchange_clock::reset();
    engine_.reset();
    clear_log();
    mark_clock_synced();
  }

  /// Arms the engine; the passes that follow run as the worker runs them.
  void arm() {
    trader().enable_trading(true);
    clock.advance(1s);
  }
  /// A signal on the watched pair, stamped now, and one worker pass to take it.
  void signal(const char* side) {
    queue.put(Json{{"signal", side}, {"at", clock.epoch_seconds()}});
    Access::run_pass(trader());
  }
  /// Worker passes, one a second, for `seconds`.
  void run_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock.advance(1s);
      Access::run_pass(trader());
    }
  }
  long count(const std::string& line) {
    const auto lines = log();
    return std::count(lines.begin(), lines.end(), line);
  }
  bool logged(const std::string& prefix) {
    const auto lines = log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  long count_starting(const std::string& prefix) {
    const auto lines = log();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  /// The requests sent since the last `tls_fake.clear()` as "METHOD /path ...".
  long sent(const std::string& method_path) {
    const auto calls = tls_fake.calls_without_time();
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& c) { return c.rfind(method_path + " ", 0) == 0; });
  }
  /// Orders sent since the last `tls_fake.clear()`: single ones and OCOs.
  long orders_sent() { return sent("POST /sapi/v1/margin/order") + sent("POST /sapi/v1/margin/order/oco"); }
  long cancels_sent() { return sent("DELETE /sapi/v1/margin/openOrders") + sent("DELETE /sapi/v1/margin/order"); }
  /// Since the last `tls_fake.clear()` no order was sent or cancelled, and the orders
  /// `placed` rest as they were.
  void expect_left_in_place(const StrictMarket& m, const std::vector<StrictOrder>& placed) {
    EXPECT_EQ(orders_sent(), 0);
    EXPECT_EQ(cancels_sent(), 0);
    const auto resting = m.open_orders();
    ASSERT_EQ(resting.size(), placed.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(resting[i].order_id, placed[i].order_id);
      EXPECT_EQ(resting[i].qty, placed[i].qty);
    }
  }

  /// The base the account holds, free and locked.
  static Units held(const StrictMarket& m) { return m.base().free + m.base().locked; }

  /// Over `seconds` of worker passes no order is sent, nothing rests, and the base stays
  /// as it is.
  void expect_base_left_alone(const StrictMarket& m, int seconds) {
    const Units before = held(m);
    tls_fake.clear();
    run_for(seconds);
    EXPECT_EQ(orders_sent(), 0) << ::testing::PrintToString(tls_fake.calls_without_time());
    EXPECT_THAT(m.open_orders(), ::testing::IsEmpty());
    EXPECT_EQ(held(m), before);
  }

  /// A "buy" a second later opens a long, protected for what it bought alone: `theirs`
  /// of the base was there before it.
  void expect_next_buy_opens(const StrictMarket& m, Units theirs) {
    clock.advance(1s);
    signal("buy");
    EXPECT_THAT(log(), ::testing::Contains(::testing::StartsWith("✅ OPEN OK — side=BUY")))
        << ::testing::PrintToString(log());
    const auto stop = resting_stop(m);
    ASSERT_TRUE(stop.has_value()) << ::testing::PrintToString(log());
    const Units bought = held(m) - theirs;
    EXPECT_EQ(stop->qty, bought - bought % units("0.00001"));
  }

  TestCa ca;
  CertFiles cert = ca.issue("127.0.0.1");
  FakeExchange tls_fake{"test-secret", TlsFiles{cert.cert_path, cert.key_path}, ca.ca_file()};
  std::unique_ptr<StrictMarket> market_;
};

/// A short of 0.4975 BTC sold at 61234.567, protected by one OCO that buys 0.4985
/// (take-profit 60254.82, stop-loss 61724.45); 50000 USDC held beside it.
inline StrictMarketSetup short_account() {
  StrictMarketSetup s;
  s.quote_free = "50000";
  s.max_base = "0.5";
  return s;
}

inline const std::string kSlMissing = "🛡️ SL mancante → riposiziono";
inline const std::string kTpMissing = "🎯 TP mancante → riposiziono";
inline const std::string kTpLeftOutLine = "⚠️ TP mancante: SL attivo sulla stessa quantità, TP non piazzato";

/// 1,000 USDC of the account's own at 40,000: a "buy" without borrowing takes 0.02487
/// BTC, 0.02484513 held after the commission; its stop-loss is 39,680 (0.8 %), its
/// take-profit 40,640 (1.6 %).
inline StrictMarketSetup own_funds_account(const char* quote_free = "1000") {
  StrictMarketSetup s;
  s.price = "40000";
  s.quote_free = quote_free;
  return s;
}

/// 100 USDC and nothing borrowed; 900 USDC and 2 BTC to borrow.
inline StrictMarketSetup flat_account() {
  StrictMarketSetup s;
  s.quote_free = "100";
  return s;
}

}  // namespace korvex::testing
