#pragma once
// Test access to the engine's internal steps, and a fixture that builds an engine
// around a manual clock, a fake exchange, a signal queue and recorded log lines.

#include "trader_engine/engine.hpp"

#include "binance_margin/client.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "support/fake_exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvex {

/// Reaches the engine's private steps and state from tests.
struct TraderEngineTestAccess {
  static void run_pass(TraderEngine& e) { e._run_pass(); }
  static void tick_scheduler(TraderEngine& e) { e._tick_scheduler(); }
  static void tick_signals(TraderEngine& e) { e._tick_signals(); }
  static std::pair<double, double> safety_factor(TraderEngine& e) { return e._safety_factor(); }
  static void prefetch(TraderEngine& e, const std::string& symbol) { e._prefetch_maxborrowable_and_sync(symbol); }
  static void ensure_cached(TraderEngine& e, BinanceMarginClient& cli, const std::string& symbol, bool is_isolated) {
    e._ensure_cached(cli, symbol, is_isolated);
  }
  static DebtPosition position_by_debt(TraderEngine& e, BinanceMarginClient& cli, const std::string& symbol,
                                       bool is_isolated, const std::string& base, const std::string& quote) {
    return e._position_by_debt(cli, symbol, is_isolated, base, quote);
  }
  static void snapshot(TraderEngine& e, BinanceMarginClient& cli, const std::string& symbol, bool is_isolated,
                       const std::string& base, const std::string& quote, double price, const std::string& tag) {
    e._log_portfolio_snapshot(cli, symbol, is_isolated, base, quote, price, tag);
  }
  static BinanceMarginClient new_client(const TraderEngine& e, const std::string& key, const std::string& secret) {
    return e._new_client(key, secret);
  }
  static void execute_trade(TraderEngine& e, const std::string& symbol, const std::string& signal) {
    e._execute_trade(symbol, signal);
  }
  static void tick_position_monitor(TraderEngine& e) { e._tick_position_monitor(); }
  static void guard(TraderEngine& e, double now_ts, const std::string& symbol, bool is_isolated, bool auto_repay,
                    double sl_pct, double tp_pct, BinanceMarginClient& cli, double price, const std::string& pos,
                    double borrowed_base, double free_base) {
    e._guard_protective_orders(now_ts, symbol, is_isolated, auto_repay, sl_pct, tp_pct, cli, price, pos,
                               borrowed_base, free_base);
  }
  static LastEntry& last_entry(TraderEngine& e) { return e._last_entry._entry; }
  /// True while an order on `symbol` waits for the account to settle it.
  static bool unsettled(const TraderEngine& e, const std::string& symbol) { return e._last_entry.unsettled(symbol); }
  /// As a new position: what was said once about the last one is said anew.
  static void set_last_entry(TraderEngine& e, LastEntry entry) { e._last_entry._set(std::move(entry)); }
  static LastPosition& pos_last(TraderEngine& e) { return e._pos_last; }
  static double& pos_monitor_next(TraderEngine& e) { return e._pos_monitor_next; }
  static double& guard_next(TraderEngine& e) { return e._guard_next; }
  static BorrowLimitCache& cached(TraderEngine& e) { return e._cached; }
  /// The engine's kept exchange filters of `symbol` are forgotten: the next client reads them.
  static void forget_filters(TraderEngine& e, const std::string& symbol) { e._pair_filters->forget(symbol); }
  static std::optional<WallTime> armed_at(const TraderEngine& e) { return e._armed_time(); }
  static bool enabled(const TraderEngine& e) { return e._enabled.load(); }
  static const Json& last_signal_at(const TraderEngine& e) { return e._last_signal_at; }
  static std::optional<WallTime> next_sync(const TraderEngine& e) { return e._next_sync; }
  static std::optional<WallTime> did_prefetch_for(const TraderEngine& e) { return e._did_prefetch_for; }
  static bool thread_running(const TraderEngine& e) { return e._thread_running.load(); }
  static void join(TraderEngine& e) {
    if (e._thr.joinable()) e._thr.join();
  }
};

namespace testing {

/// The settings record as the window builds it.
inline Settings default_settings() {
  return Json{{"api_key", "test-key"},   {"api_secret", "test-secret"},
              {"symbol", "BTCUSDC"},     {"sl_pct", 0.8},
              {"tp_pct", 0.0},           {"leverage", 9.0},
              {"margin_mode", "isolated"}, {"auto_borrow", true},
              {"auto_repay", true},      {"email_enabled", false},
              {"email_provider", "gmail"}, {"smtp_host", ""},
              {"smtp_port", 587},        {"smtp_secure", true},
              {"smtp_user", ""},         {"smtp_pass", ""},
              {"mail_to", ""}};
}

/// An isolated-margin reply with one BTCUSDC row; amounts as the exchange writes them.
inline std::string isolated_reply(const char* base_free, const char* base_borrowed, const char* quote_free,
                                  const char* quote_borrowed) {
  return std::string(R"({"assets":[{"symbol":"BTCUSDC","baseAsset":{"asset":"BTC","free":")") + base_free +
         R"(","locked":"0","borrowed":")" + base_borrowed + R"(","interest":"0"},"quoteAsset":{"asset":"USDC","free":")" +
         quote_free + R"(","locked":"0","borrowed":")" + quote_borrowed + R"(","interest":"0"}}]})";
}

/// An exchange-information reply for BTCUSDC with a price and a lot-size filter.
inline std::string exchange_info_reply(const char* step, const char* min_qty, const char* tick) {
  return std::string(R"({"symbols":[{"symbol":"BTCUSDC","filters":[{"filterType":"PRICE_FILTER","tickSize":")") + tick +
         R"("},{"filterType":"LOT_SIZE","stepSize":")" + step + R"(","minQty":")" + min_qty + R"("}]}]})";
}

/// A protective order as the fake exchange records it (isolated, auto-repay).
inline std::string stop_loss_call(const char* side, const char* qty, const char* price) {
  return std::string("POST /sapi/v1/margin/order symbol=BTCUSDC&side=") + side +
         "&type=STOP_LOSS_LIMIT&timeInForce=GTC&quantity=" + qty + "&price=" + price + "&stopPrice=" + price +
         "&sideEffectType=AUTO_REPAY&isIsolated=TRUE";
}

/// A one-cancels-other order as the fake exchange records it (isolated, auto-repay).
inline std::string oco_call(const char* side, const char* qty, const char* tp, const char* sl) {
  return std::string("POST /sapi/v1/margin/order/oco symbol=BTCUSDC&side=") + side + "&quantity=" + qty +
         "&price=" + tp + "&stopPrice=" + sl + "&stopLimitPrice=" + sl +
         "&stopLimitTimeInForce=GTC&sideEffectType=AUTO_REPAY&isIsolated=TRUE";
}

inline std::string take_profit_call(const char* side, const char* qty, const char* price) {
  return std::string("POST /sapi/v1/margin/order symbol=BTCUSDC&side=") + side +
         "&type=TAKE_PROFIT_LIMIT&timeInForce=GTC&quantity=" + qty + "&price=" + price + "&stopPrice=" + price +
         "&sideEffectType=AUTO_REPAY&isIsolated=TRUE";
}

/// An engine whose trades are only recorded, for testing intake on its own.
class RecordingEngine : public TraderEngine {
 public:
  using TraderEngine::TraderEngine;
  /// Stops and joins the worker before this object's own part is gone.
  ~RecordingEngine() override {
    stop();
    TraderEngineTestAccess::join(*this);
  }
  struct Trade {
    std::string symbol;
    std::string signal;
    friend bool operator==(const Trade&, const Trade&) = default;
  };
  std::vector<Trade> trades;

 private:
  void _execute_trade(const std::string& symbol, const std::string& signal) override {
    trades.push_back({symbol, signal});
  }
};

class EngineTest : public ::testing::Test {
 protected:
  using Access = TraderEngineTestAccess;

  void SetUp() override { exchange_clock::reset(); }
  void TearDown() override {
    engine_.reset();
    exchange_clock::reset();
  }

  /// The engine under test with its trades only recorded, built on first use.
  RecordingEngine& engine() { return build<RecordingEngine>(); }
  /// The engine under test as the program builds it, built on first use.
  TraderEngine& trader() { return build<TraderEngine>(); }

  /// Marks the exchange clock as synchronised just now, so that the clients the
  /// engine makes in the next five minutes neither ask the exchange nor log.
  void mark_clock_synced() {
    exchange_clock::GLOBAL_TIME_SYNC_AT.store(clock.epoch_seconds());
    exchange_clock::GLOBAL_TIME_SYNC_LOG_AT.store(clock.epoch_seconds());
  }

  /// A client on the fake exchange, as the engine makes them.
  BinanceMarginClient client() {
    if (!engine_) (void)engine();
    return Access::new_client(*engine_, "test-key", "test-secret");
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  void clear_log() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
  }
  void set_settings(Settings s) {
    std::lock_guard<std::mutex> lock(mutex);
    settings = std::move(s);
  }

  ManualClock clock{utc_time(2026, 3, 2, 12, 3, 0)};
  FakeExchange fake;
  /// The exchange the engine talks to: `fake` unless a test puts in another before the
  /// engine is built (one over HTTPS, say).
  FakeExchange* exchange = &fake;
  SignalQueue queue;
  std::mutex mutex;
  Settings settings = default_settings();
  std::optional<std::string> settings_error;
  std::vector<std::string> lines;
  std::atomic<bool> site_connected{true};
  std::atomic<int> settings_calls{0};
  std::atomic<int> site_calls{0};
  std::function<void()> site_hook;
  std::function<void()> settings_hook;
  /// The notice sender the engine uses; empty: the program's own.
  EmailSenderFactory email_sender;
  std::unique_ptr<TraderEngine> engine_;

 private:
  template <class E>
  E& build() {
    if (!engine_) {
      TraderEngineDeps deps;
      deps.clock = &clock;
      deps.endpoint = exchange->endpoint(&clock);
      if (email_sender) deps.email_sender = email_sender;
      engine_ = std::make_unique<E>(
          [this] {
            ++settings_calls;
            if (settings_hook) settings_hook();
            std::lock_guard<std::mutex> lock(mutex);
            if (settings_error) throw Error(*settings_error);
            return settings;
          },
          [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
          },
          queue,
          [this] {
            ++site_calls;
            if (site_hook) site_hook();
            return site_connected.load();
          },
          deps);
    }
    E* built = dynamic_cast<E*>(engine_.get());
    if (built == nullptr) throw Error("the engine under test was built as another kind");
    return *built;
  }
};

}  // namespace testing
}  // namespace korvex
