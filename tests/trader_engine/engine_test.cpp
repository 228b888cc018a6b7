/*
 * Tests the engine's arming state, its UI record and the worker thread's lifecycle. Arming is
 * driven through `enable_trading`, and single passes through `run_pass` on the manual clock. The
 * threaded tests start the real worker and either poll with `eventually` or block it inside the
 * site getter with a `Gate`, which counts how many threads are inside at once. The manual clock's
 * slept time counts the pauses, one 200 ms pause per pass. After `stop`, a later `start` runs no
 * passes.
 */
#include "trader_engine/engine.hpp"

#include "engine_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Logged on every arming, even when already armed.
constexpr const char* kArmed = "🛡️ Armato: ignoro segnali precedenti, attendo il prossimo.";
// Logged on every disarming, even when already disarmed.
constexpr const char* kDisarmed = "🛑 Disarmato.";

/// Waits (really) until `done` holds; false after five seconds.
template <typename Pred>
bool eventually(Pred done) {
  // Polls in real time: 5000 tries 1 ms apart, with a final check after the last sleep.
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

/// A gate the worker waits at inside the site getter until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  // Highest number of threads seen inside `pass` at the same time; 1 means the gate never held two
  // workers.
  int most_inside = 0;

  void pass() {
    std::unique_lock<std::mutex> lock(m);
    ++inside;
    most_inside = std::max(most_inside, inside);
    cv.notify_all();
    // Blocks the caller until `release`. The notify before it wakes a test waiting in
    // `wait_inside`.
    cv.wait(lock, [&] { return open; });
    --inside;
  }
  bool wait_inside(int n) {
    std::unique_lock<std::mutex> lock(m);
    // Returns false if fewer than `n` threads have arrived within five seconds.
    return cv.wait_for(lock, 5s, [&] { return inside >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST_F(EngineTest, StartsWithTheInitialRecordAndCallsNothing) {
  const UiState s = engine().get_ui_state();
  EXPECT_EQ(s.decision, "-");
  EXPECT_EQ(s.position, "unknown");
  EXPECT_EQ(s.last_action, "-");
  EXPECT_FALSE(s.symbol.has_value());
  EXPECT_EQ(s.borrowed_base, 0.0);
  EXPECT_EQ(s.borrowed_quote, 0.0);
  EXPECT_EQ(s.free_base, 0.0);
  EXPECT_EQ(s.free_quote, 0.0);
  EXPECT_FALSE(s.have_sl);
  EXPECT_FALSE(s.have_tp);
  EXPECT_EQ(s.updated, "");
  EXPECT_EQ(s.price, 0.0);
  EXPECT_EQ(s.est_equity_quote, 0.0);
  EXPECT_EQ(settings_calls, 0);
  EXPECT_EQ(site_calls, 0);
  EXPECT_TRUE(log().empty());
  EXPECT_FALSE(Access::armed_at(engine()).has_value());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(EngineTest, ACopyOfTheRecordSharesNothingWithTheEngine) {
  UiState copy = engine().get_ui_state();
  engine().enable_trading(true);
  EXPECT_EQ(copy.last_action, "-");
  copy.decision = "MINE";
  copy.symbol = "XYZ";
  const UiState again = engine().get_ui_state();
  EXPECT_EQ(again.last_action, "ARMED");
  EXPECT_EQ(again.decision, "-");
  EXPECT_FALSE(again.symbol.has_value());
}

TEST_F(EngineTest, ArmingTwiceLogsTwiceAndKeepsTheSecondTime) {
  engine().enable_trading(true);
  // The second arming at +1.5 s replaces the stored arming time.
  const WallTime first = clock.now();
  clock.advance(1500ms);
  engine().enable_trading(true);
  EXPECT_THAT(log(), ElementsAre(kArmed, kArmed));
  EXPECT_EQ(Access::armed_at(engine()), first + 1500ms);
  EXPECT_TRUE(Access::enabled(engine()));
  EXPECT_EQ(engine().get_ui_state().last_action, "ARMED");
}

TEST_F(EngineTest, DisarmingKeepsTheArmingTimeUntilTheNextArming) {
  engine().enable_trading(true);
  const WallTime armed = clock.now();
  clock.advance(10s);
  engine().enable_trading(false);
  engine().enable_trading(false);
  EXPECT_FALSE(Access::enabled(engine()));
  // Disarming leaves the arming time as it was; only the next arming, 20 s later, replaces it.
  EXPECT_EQ(Access::armed_at(engine()), armed);
  EXPECT_EQ(engine().get_ui_state().last_action, "STOP");
  clock.advance(10s);
  engine().enable_trading(true);
  EXPECT_EQ(Access::armed_at(engine()), armed + 20s);
  EXPECT_THAT(log(), ElementsAre(kArmed, kDisarmed, kDisarmed, kArmed));
}

TEST_F(EngineTest, AnErrorInTheSchedulerSkipsTheRestOfThePass) {
  mark_clock_synced();  // the monitor's pass on the unscripted exchange stays silent
  engine().enable_trading(true);
  clear_log();
  queue.put(Json{{"signal", "hold"}, {"at", 1900000000}});
  // Makes the settings getter throw, so the scheduler fails at its first read and the monitor and
  // intake of the pass are skipped.
  settings_error = "settings unreadable";
  Access::run_pass(engine());
  // Monitor and intake did not run: the item is still queued.
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_THAT(log(), ElementsAre("❌ Engine error: settings unreadable"));

  settings_error.reset();
  clear_log();
  Access::run_pass(engine());
  // With the error gone, the next pass takes the queued hold signal.
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_THAT(log(), ElementsAre("🟡 HOLD BTCUSDC (1900000000) — no action"));
}

TEST_F(EngineTest, AnErrorWithoutTextGivesTheBareEngineErrorLine) {
  engine().enable_trading(true);
  clear_log();
  // An empty message still produces the prefix with nothing after it.
  settings_error = "";
  Access::run_pass(engine());
  EXPECT_THAT(log(), ElementsAre("❌ Engine error: "));
}

TEST_F(EngineTest, TheWorkerPausesAfterEveryPassFailedOrNot) {
  engine().enable_trading(true);
  settings_error = "boom";
  clear_log();
  engine().start();
  ASSERT_TRUE(eventually([&] { return log().size() >= 5; }));
  engine().stop();
  ASSERT_TRUE(eventually([&] { return !Access::thread_running(engine()); }));
  const auto passes = static_cast<long>(log().size());
  for (const auto& line : log()) EXPECT_EQ(line, "❌ Engine error: boom");
  // Each pass logs one error line, so the line count equals the number of passes. Each pass,
  // failed or not, is followed by one 200 ms sleep on the manual clock.
  EXPECT_EQ(clock.slept(), passes * std::chrono::microseconds(200ms));
}

TEST_F(EngineTest, StartingTwiceRunsOneWorker) {
  Gate gate;
  // The worker waits inside the site getter, so a second worker would raise `most_inside` to 2.
  site_hook = [&] { gate.pass(); };
  engine().enable_trading(true);
  engine().start();
  engine().start();
  ASSERT_TRUE(gate.wait_inside(1));
  std::this_thread::sleep_for(100ms);  // a second worker would arrive at the gate meanwhile
  engine().stop();
  gate.release();
  ASSERT_TRUE(eventually([&] { return !Access::thread_running(engine()); }));
  EXPECT_EQ(gate.most_inside, 1);
}

TEST_F(EngineTest, StopLetsThePassInProgressFinishThenPausesAndEnds) {
  Gate gate;
  site_hook = [&] { gate.pass(); };
  engine().enable_trading(true);
  queue.put(Json{{"signal", "hold"}, {"at", 1900000000}});
  engine().start();
  // Stopping while the worker is held inside the site getter tests that the pass in progress still
  // completes.
  ASSERT_TRUE(gate.wait_inside(1));  // inside the scheduler of the first pass
  engine().stop();
  gate.release();
  ASSERT_TRUE(eventually([&] { return !Access::thread_running(engine()); }));
  EXPECT_EQ(queue.size(), 0u);  // intake of that pass still ran
  // A single pause after the interrupted pass, then the worker ends.
  EXPECT_EQ(clock.slept(), 200ms);
  EXPECT_EQ(engine().get_ui_state().decision, "HOLD");
}

TEST_F(EngineTest, AStoppedEngineDoesNotRunAgain) {
  // Never armed, so the worker only pauses; waiting for 1 s of slept time means at least five
  // passes ran.
  engine().start();
  ASSERT_TRUE(eventually([&] { return clock.slept() >= 1s; }));
  engine().stop();
  ASSERT_TRUE(eventually([&] { return !Access::thread_running(engine()); }));
  const auto slept = clock.slept();
  engine().enable_trading(true);
  queue.put(Json{{"signal", "hold"}});
  engine().start();
  ASSERT_TRUE(eventually([&] { return !Access::thread_running(engine()); }));
  std::this_thread::sleep_for(50ms);
  // After a stop, a new `start` ends at once: no sleep, the queued signal stays, and the site
  // getter is never consulted.
  EXPECT_EQ(clock.slept(), slept);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(site_calls, 0);
}

TEST_F(EngineTest, ArmingBeforeStartTakesEffectWithTheFirstPass) {
  mark_clock_synced();  // the monitor's passes on the unscripted exchange stay silent
  engine().enable_trading(true);
  EXPECT_EQ(engine().get_ui_state().last_action, "ARMED");
  clock.advance(1s);
  // Queued after the arming time, so the first pass takes this signal rather than ignoring it as
  // older than the arming.
  queue.put(Json{{"signal", "sell"}});
  engine().start();
  ASSERT_TRUE(eventually([&] { return queue.size() == 0 && log().size() >= 2; }));
  engine().stop();
  ASSERT_TRUE(eventually([&] { return !Access::thread_running(engine()); }));
  const auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], kArmed);
  EXPECT_EQ(lines[1].rfind("📥 Signal RX — SELL BTCUSDC (", 0), 0u) << lines[1];
}

}  // namespace
}  // namespace korvex::testing
