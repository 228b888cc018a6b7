#include "app/main_window.hpp"
#include "app/refresh.hpp"

#include "app/theme.hpp"
#include "platform/text.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_ca.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace korvex {
namespace {

using testing::cget;
using testing::make_window;
using testing::CannedReply;
using testing::FakeHttpServer;
using testing::SeenRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const WallTime kStart = utc_time(2026, 3, 1, 12, 0, 0);

struct LabelState {
  std::string text;
  std::string fg;
  friend bool operator==(const LabelState&, const LabelState&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LabelState& s) { return os << s.text << " / " << s.fg; }
};

LabelState label(Tk& tk, const std::string& w) { return {cget(tk, w, "-text"), cget(tk, w, "-fg")}; }

/// Waits (without running the event loop) until `done` holds; false after `timeout`.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// The engine's state record as the engine starts it.
Json initial_state() {
  return Json::parse(R"({"decision":"-","position":"unknown","last_action":"-","symbol":null,"borrowed_base":0.0,)"
                     R"("borrowed_quote":0.0,"free_base":0.0,"free_quote":0.0,"have_sl":false,"have_tp":false,)"
                     R"("updated":"","price":0.0,"est_equity_quote":0.0})");
}

// ---------------------------------------------------------------------------
// The decision and position panel

struct PanelCase {
  const char* name;
  Json state;
  const char* label;  // which label to read
  LabelState expected;
};

TEST(Refresh, PanelLabelsFollowTheEnginesStateRecord) {
  ManualClock clock(kStart);
  auto w = make_window({.clock = &clock});
  App& app = *w.app;
  Tk& tk = w.tk();
  const std::map<std::string, std::string> labels = {{"decision", app.lbl_decision}, {"action", app.lbl_action},
                                                     {"position", app.lbl_position}, {"sltp", app.lbl_sltp},
                                                     {"equity", app.lbl_equity}};
  const PanelCase cases[] = {
      {"buy", {{"decision", "BUY"}}, "decision", {"BUY", THEME_SUCCESS}},
      {"sell in small letters", {{"decision", "sell"}}, "decision", {"SELL", THEME_DANGER}},
      {"hold in small letters", {{"decision", "hold"}}, "decision", {"HOLD", THEME_WARNING}},
      {"dash", {{"decision", "-"}}, "decision", {"-", THEME_MUTED}},
      {"missing decision", Json::object(), "decision", {"-", THEME_MUTED}},
      {"empty decision", {{"decision", ""}}, "decision", {"-", THEME_MUTED}},
      {"null decision", {{"decision", nullptr}}, "decision", {"-", THEME_MUTED}},
      {"unknown decision", {{"decision", "wait"}}, "decision", {"WAIT", THEME_MUTED}},
      {"action as written", {{"last_action", "CLOSE (BG)"}}, "action", {"CLOSE (BG)", THEME_TEXT}},
      {"action not put in capitals", {{"last_action", "armed"}}, "action", {"armed", THEME_TEXT}},
      {"missing action", Json::object(), "action", {"-", THEME_TEXT}},
      {"null action", {{"last_action", nullptr}}, "action", {"-", THEME_TEXT}},
      {"long", {{"position", "long"}}, "position", {"LONG", THEME_SUCCESS}},
      {"short", {{"position", "short"}}, "position", {"SHORT", THEME_DANGER}},
      {"flat", {{"position", "flat"}}, "position", {"CHIUSA", THEME_MUTED}},
      {"unknown", {{"position", "unknown"}}, "position", {"UNKNOWN", THEME_MUTED}},
      {"empty position", {{"position", ""}}, "position", {"UNKNOWN", THEME_MUTED}},
      {"missing position", Json::object(), "position", {"UNKNOWN", THEME_MUTED}},
      {"stop-loss only", {{"have_sl", true}, {"have_tp", false}}, "sltp", {"SL:ON  TP:OFF", THEME_TEXT}},
      {"take-profit only", {{"have_sl", false}, {"have_tp", true}}, "sltp", {"SL:OFF  TP:ON", THEME_TEXT}},
      {"both", {{"have_sl", true}, {"have_tp", true}}, "sltp", {"SL:ON  TP:ON", THEME_TEXT}},
      {"neither", {{"have_sl", false}, {"have_tp", false}}, "sltp", {"SL:OFF  TP:OFF", THEME_MUTED}},
      {"flags missing", Json::object(), "sltp", {"SL:OFF  TP:OFF", THEME_MUTED}},
      {"flags by their truth", {{"have_sl", 1}, {"have_tp", ""}}, "sltp", {"SL:ON  TP:OFF", THEME_TEXT}},
      {"equity two decimals", {{"est_equity_quote", 12.5}}, "equity", {"12.50", THEME_TEXT}},
      {"equity rounds up", {{"est_equity_quote", 99.999}}, "equity", {"100.00", THEME_TEXT}},
      {"negative rounding to zero keeps its sign", {{"est_equity_quote", -0.004}}, "equity", {"-0.00", THEME_TEXT}},
      {"large equity has no grouping", {{"est_equity_quote", 1234567.891}}, "equity", {"1234567.89", THEME_TEXT}},
      {"equity as an integer", {{"est_equity_quote", 7}}, "equity", {"7.00", THEME_TEXT}},
      {"equity as number text", {{"est_equity_quote", "3.14159"}}, "equity", {"3.14", THEME_TEXT}},
      {"missing equity", Json::object(), "equity", {"0.00", THEME_TEXT}},
      {"null equity", {{"est_equity_quote", nullptr}}, "equity", {"-", THEME_MUTED}},
      {"equity text without a number", {{"est_equity_quote", "n/a"}}, "equity", {"-", THEME_MUTED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.engine->state = c.state;
    app._ui_tick();
    EXPECT_EQ(label(tk, labels.at(c.label)), c.expected);
  }
}

TEST(Refresh, NumbersIgnoreTheProcessLocale) {
  if (std::setlocale(LC_ALL, "it_IT.UTF-8") == nullptr) GTEST_SKIP() << "no Italian locale here";
  auto w = make_window();
  w.engine->state = Json{{"est_equity_quote", 1234.5}};
  w.app->_ui_tick();
  EXPECT_EQ(cget(w.tk(), w.app->lbl_equity, "-text"), "1234.50");
  std::setlocale(LC_ALL, "C");
}

TEST(Refresh, TheFirstPassRunsInsideTheConstructor) {
  ManualClock clock(kStart);
  testing::WindowSetup setup{.clock = &clock};
  // The fake engine hands out the real engine's starting record from the first call on.
  auto w = make_window(setup);
  Tk& tk = w.tk();
  App& app = *w.app;
  // Before any event ran: the panel already shows what the first pass drew from the
  // (empty) record, and the chart is on its way for the pair in the form.
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"-", THEME_MUTED}));
  EXPECT_EQ(label(tk, app.lbl_action), (LabelState{"-", THEME_TEXT}));
  EXPECT_EQ(label(tk, app.lbl_position), (LabelState{"UNKNOWN", THEME_MUTED}));
  EXPECT_EQ(label(tk, app.lbl_sltp), (LabelState{"SL:OFF  TP:OFF", THEME_MUTED}));
  EXPECT_EQ(label(tk, app.lbl_equity), (LabelState{"0.00", THEME_TEXT}));
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: OFFLINE", THEME_WARNING}));
  EXPECT_EQ(app._chart_symbol, "BTCUSDC");
  EXPECT_EQ(app._chart_next_at, clock.epoch_seconds() + 30.0);
  EXPECT_EQ(tk.pending_timers(), 1u);

  // The same holds for the engine's real starting record.
  w.engine->state = initial_state();
  app._ui_tick();
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"-", THEME_MUTED}));
  EXPECT_EQ(label(tk, app.lbl_position), (LabelState{"UNKNOWN", THEME_MUTED}));
  EXPECT_EQ(label(tk, app.lbl_equity), (LabelState{"0.00", THEME_TEXT}));
}

TEST(Refresh, SiteBadgeFollowsTheFeedAtEveryPass) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  w.feed->connected = true;
  app._ui_tick();
  EXPECT_TRUE(app._poll_connected);
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: ONLINE", THEME_SUCCESS}));
  EXPECT_EQ(cget(tk, app.badge_site.frame, "-highlightbackground"), THEME_SUCCESS);
  w.feed->connected = false;
  app._ui_tick();
  EXPECT_FALSE(app._poll_connected);
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: OFFLINE", THEME_WARNING}));
  EXPECT_EQ(cget(tk, app.badge_site.frame, "-highlightbackground"), THEME_WARNING);
}

TEST(Refresh, AFailingEngineOrFeedStepLeavesTheOtherStepsWorking) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  w.engine->state = Json{{"decision", "buy"}, {"position", "long"}, {"last_action", "OPEN BUY"},
                         {"have_sl", true}, {"est_equity_quote", 5.0}};
  app._ui_tick();
  const std::vector<LabelState> before = {label(tk, app.lbl_decision), label(tk, app.lbl_action),
                                          label(tk, app.lbl_position), label(tk, app.lbl_sltp),
                                          label(tk, app.lbl_equity)};

  // The engine's copy fails: no label changes, but the log, the badge and the chart
  // are refreshed and the next pass is scheduled.
  w.engine->fail_state = true;
  w.engine->state = Json{{"decision", "sell"}};
  w.feed->connected = true;
  app._log("line during the failure");
  app._chart_symbol = "OLDPAIR";
  while (app._chart_fetching) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app._ui_tick();
  const std::vector<LabelState> after = {label(tk, app.lbl_decision), label(tk, app.lbl_action),
                                         label(tk, app.lbl_position), label(tk, app.lbl_sltp),
                                         label(tk, app.lbl_equity)};
  EXPECT_EQ(after, before);
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: ONLINE", THEME_SUCCESS}));
  EXPECT_EQ(tk.call({app.txt_log, "get", "1.0", "end-1c"}), "line during the failure\n");
  EXPECT_EQ(app._chart_symbol, "BTCUSDC");  // the chart step ran: the pair change was taken
  EXPECT_EQ(tk.pending_timers(), 1u);

  // The feed fails instead: the badge keeps its last look, the panel is drawn again.
  w.engine->fail_state = false;
  w.feed->fail = true;
  w.feed->connected = false;
  app._ui_tick();
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: ONLINE", THEME_SUCCESS}));
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"SELL", THEME_DANGER}));
  EXPECT_EQ(tk.pending_timers(), 1u);

  // A record that is not a mapping at all counts as a failure of the step.
  w.feed->fail = false;
  w.engine->state = Json::array({"decision", "hold"});
  app._ui_tick();
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"SELL", THEME_DANGER}));
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: OFFLINE", THEME_WARNING}));
}

/// Every configure of the watched widgets, as Tcl runs it (an execution trace on each
/// widget's command). `refuse_next` makes the next one fail before it changes anything.
class ConfigureWatch {
 public:
  ConfigureWatch(Tk& tk, const std::vector<std::string>& widgets) {
    tk.create_command("::korvex_test_configured", [this](const std::vector<std::string>& args) {
      const auto words = Tk::split_list(args.at(0));
      if (words.size() < 2 || words[1] != "configure") return std::string();
      if (refuse_next) {
        refuse_next = false;
        throw Error("refused by the test");
      }
      written.push_back(words[0]);
      return std::string();
    });
    for (const auto& w : widgets) tk.call({"trace", "add", "execution", w, "enter", "::korvex_test_configured"});
  }

  std::vector<std::string> take() { return std::exchange(written, {}); }

  std::vector<std::string> written;
  bool refuse_next = false;
};

TEST(Refresh, APassWritesTheBadgeAndTheLabelsOnlyWhenTheirLookChanged) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  w.feed->connected = true;
  w.engine->state = Json{{"decision", "buy"}, {"position", "long"}, {"last_action", "OPEN BUY"},
                         {"have_sl", true}, {"est_equity_quote", 5.0}};
  app._ui_tick();
  ConfigureWatch watch(tk, {app.badge_site.frame, app.badge_site._label, app.lbl_decision, app.lbl_action,
                            app.lbl_position, app.lbl_sltp, app.lbl_equity});

  // Nothing changed: nothing is written, however many passes run.
  for (int i = 0; i < 3; ++i) app._ui_tick();
  EXPECT_THAT(watch.take(), IsEmpty());

  // A record with other values that look the same writes nothing either.
  w.engine->state["decision"] = "BUY";
  w.engine->state["est_equity_quote"] = "5.001";
  app._ui_tick();
  EXPECT_THAT(watch.take(), IsEmpty());

  // One label changed: that label alone.
  w.engine->state["decision"] = "sell";
  app._ui_tick();
  EXPECT_THAT(watch.take(), ElementsAre(app.lbl_decision));
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"SELL", THEME_DANGER}));

  // The site went offline: the badge's border and text.
  w.feed->connected = false;
  app._ui_tick();
  EXPECT_THAT(watch.take(), ElementsAre(app.badge_site.frame, app.badge_site._label));
  EXPECT_EQ(label(tk, app.badge_site._label), (LabelState{"SERVER: OFFLINE", THEME_WARNING}));

  // A write that failed is not taken as shown: the next pass writes it again.
  w.engine->state["decision"] = "hold";
  watch.refuse_next = true;
  app._ui_tick();
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"SELL", THEME_DANGER}));
  watch.take();
  app._ui_tick();
  EXPECT_THAT(watch.take(), ElementsAre(app.lbl_decision));
  EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"HOLD", THEME_WARNING}));
}

// ---------------------------------------------------------------------------
// The log and the chain of passes

TEST(Refresh, QueuedLinesAppearInOrderAndBringTheViewToTheEnd) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  for (int i = 0; i < 200; ++i) app._log("filler " + std::to_string(i));
  app._ui_tick();
  tk.update();
  // The user scrolls up; a pass without new lines leaves the view there.
  tk.call({app.txt_log, "yview", "moveto", "0"});
  tk.update();
  app._ui_tick();
  tk.update();
  EXPECT_EQ(tk.call_list({app.txt_log, "yview"}).at(0), "0.0");

  for (const char* line : {"one", "two", "three", "\xE2\x9C\x85 four", "five"}) app._log(line);
  app._ui_tick();
  tk.update();
  EXPECT_EQ(tk.call_list({app.txt_log, "yview"}).at(1), "1.0");
  EXPECT_EQ(tk.call({app.txt_log, "get", "end-6l linestart", "end-1c"}),
            "one\ntwo\nthree\n\xE2\x9C\x85 four\nfive\n");
  EXPECT_EQ(app._log_q.size(), 0u);
}

/// How often the log text was asked to show its end (`see`), as Tcl runs it.
class SeeWatch {
 public:
  SeeWatch(Tk& tk, const std::string& text) {
    tk.create_command("::korvex_test_log_text_called", [this](const std::vector<std::string>& args) {
      const auto words = Tk::split_list(args.at(0));
      if (words.size() >= 2 && words[1] == "see") ++sees;
      return std::string();
    });
    tk.call({"trace", "add", "execution", text, "enter", "::korvex_test_log_text_called"});
  }
  int sees = 0;
};

std::vector<std::string> log_text_lines(Tk& tk, const App& app) {
  std::vector<std::string> lines;
  std::istringstream text(tk.call({app.txt_log, "get", "1.0", "end-1c"}));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST(Refresh, APassMovesAtMost200LogLinesAndTheRestWaitsForTheNextPasses) {
  ManualClock clock(kStart);  // stands still: only the number of lines bounds a pass
  auto w = make_window({.plotting = false, .clock = &clock});
  Tk& tk = w.tk();
  App& app = *w.app;
  SeeWatch watch(tk, app.txt_log);
  for (int i = 0; i < 450; ++i) app._log("line " + std::to_string(i));
  w.engine->state = Json{{"decision", "sell"}};

  struct Pass {
    std::size_t shown;
    std::size_t waiting;
    int sees;
  };
  const Pass passes[] = {{200, 250, 1}, {400, 50, 2}, {450, 0, 3}, {450, 0, 3}};
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.shown);
    app._ui_tick();
    EXPECT_EQ(log_text_lines(tk, app).size(), p.shown);
    EXPECT_EQ(app._log_q.size(), p.waiting);
    EXPECT_EQ(watch.sees, p.sees);  // once per pass that added lines, not once per line
    // The pass went on to the panel while lines were waiting.
    EXPECT_EQ(label(tk, app.lbl_decision), (LabelState{"SELL", THEME_DANGER}));
  }
  const auto shown = log_text_lines(tk, app);
  for (std::size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], "line " + std::to_string(i));
  tk.update();
  EXPECT_EQ(tk.call_list({app.txt_log, "yview"}).at(1), "1.0");
}

/// A wall clock that moves on by a fixed step at every reading.
class SteppingClock final : public Clock {
 public:
  SteppingClock(WallTime start, std::chrono::microseconds step)
      : _now_us(start.time_since_epoch().count()), _step(step) {}
  WallTime now() const override { return WallTime(std::chrono::microseconds(_now_us.fetch_add(_step.count()))); }
  void sleep_for(std::chrono::microseconds d) override { _now_us += d.count(); }

 private:
  mutable std::atomic<std::int64_t> _now_us;
  std::chrono::microseconds _step;
};

TEST(Refresh, APassTakesLogLinesFor40MsByTheWindowsClock) {
  SteppingClock clock(kStart, std::chrono::milliseconds(15));
  auto w = make_window({.plotting = false, .clock = &clock});
  Tk& tk = w.tk();
  App& app = *w.app;
  for (int i = 0; i < 10; ++i) app._log("line " + std::to_string(i));
  // Read at the start, then after each line: 15, 30, 45 ms; the third line ends the pass.
  for (const std::size_t shown : {3u, 6u, 9u, 10u}) {
    app._ui_tick();
    EXPECT_EQ(log_text_lines(tk, app).size(), shown);
  }
}

TEST(Refresh, AFloodOfLinesFromAnotherThreadLeavesThePassesRunning) {
  auto w = make_window({.plotting = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  std::atomic<bool> stop{false};
  std::atomic<bool> flood_over{false};
  std::thread flood([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; !stop && std::chrono::steady_clock::now() < until; ++i) app._log("flood " + std::to_string(i));
    flood_over = true;
  });
  // The main loop runs pass after pass, each showing the engine's state of its moment,
  // while lines keep coming faster than the log text takes them.
  for (const char* decision : {"sell", "buy", "hold"}) {
    SCOPED_TRACE(decision);
    w.engine->state = Json{{"decision", decision}};
    EXPECT_TRUE(testing::run_until(
        w, [&] { return label(tk, app.lbl_decision).text == ascii_upper(decision); }, std::chrono::seconds(25)));
    EXPECT_FALSE(flood_over);
  }
  stop = true;
  flood.join();
  // What reached the screen is the start of the flood, in order.
  const auto shown = log_text_lines(tk, app);
  EXPECT_FALSE(shown.empty());
  for (std::size_t i = 0; i < shown.size(); ++i) ASSERT_EQ(shown[i], "flood " + std::to_string(i));
}

TEST(Refresh, TextTypedIntoTheLogStaysOnScreenOnlyAndLaterLinesFollowAtTheEnd) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  app._log("first");
  app._ui_tick();
  EXPECT_EQ(cget(tk, app.txt_log, "-state"), "normal");

  // The user clicks into the first line and types there, as the text's own bindings do.
  tk.call({app.txt_log, "mark", "set", "insert", "1.0"});
  tk.call({"tk::TextInsert", app.txt_log, "typed "});
  EXPECT_EQ(tk.call({app.txt_log, "get", "1.0", "end-1c"}), "typed first\n");

  app._log("second");
  app._ui_tick();
  EXPECT_EQ(tk.call({app.txt_log, "get", "1.0", "end-1c"}), "typed first\nsecond\n");
  EXPECT_THAT(testing::logged_messages(w), ElementsAre("first", "second"));
}

TEST(Refresh, ExactlyOnePassIsPendingAndTheChainRunsInTheMainLoop) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  EXPECT_EQ(tk.pending_timers(), 1u);
  app._ui_tick();  // a pass out of turn replaces the one that waited
  app._ui_tick();
  EXPECT_EQ(tk.pending_timers(), 1u);

  // In the event loop the chain carries a line logged from another thread to the screen.
  std::thread([&app] { app._log("from a worker"); }).join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tk.call({app.txt_log, "get", "1.0", "end-1c"}).empty() && std::chrono::steady_clock::now() < deadline) {
    tk.do_one_event(true);
    EXPECT_LE(tk.pending_timers(), 1u);
  }
  EXPECT_EQ(tk.call({app.txt_log, "get", "1.0", "end-1c"}), "from a worker\n");
  EXPECT_EQ(tk.pending_timers(), 1u);
}

TEST(Refresh, ClosingTheWindowStopsTheWorkersAndEndsTheChain) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  app.on_close();
  EXPECT_EQ(w.engine->stops, 1);
  EXPECT_EQ(w.feed->stops, 1);
  EXPECT_FALSE(tk.main_window_exists());
  tk.main_loop();  // returns at once: there is no window left
  while (tk.do_one_event(false)) {
  }
  EXPECT_EQ(w.engine->enables.size(), 0u);  // closing neither arms nor disarms
}

// ---------------------------------------------------------------------------
// The chart schedule

/// A fake exchange whose candle answers wait until the test lets them go.
class GatedExchange {
 public:
  GatedExchange()
      : _server([this](const SeenRequest&) {
          std::unique_lock lock(_mutex);
          _cv.wait(lock, [this] { return _open > 0; });
          --_open;
          return CannedReply{200, R"([[1709251200000,0,0,0,"100.5"],[1709251500000,0,0,0,"101"]])"};
        }) {}
  ~GatedExchange() { release(1000); }
  void release(int n = 1) {
    std::lock_guard lock(_mutex);
    _open += n;
    _cv.notify_all();
  }
  ExchangeEndpoint endpoint() const {
    ExchangeEndpoint e;
    e.base_url = _server.base_url();
    return e;
  }
  std::vector<std::string> symbols() const {
    std::vector<std::string> out;
    for (const auto& r : _server.seen("/api/v3/klines")) out.push_back(r.param("symbol"));
    return out;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  int _open = 0;
  FakeHttpServer _server;
};

TEST(RefreshChart, FirstPassThen30SecondsPairChangeAndOneFetchInFlight) {
  GatedExchange exchange;
  ManualClock clock(kStart);
  const double t0 = clock.epoch_seconds();
  auto w = make_window({.clock = &clock, .chart_exchange = exchange.endpoint()});
  App& app = *w.app;
  Tk& tk = w.tk();

  // The first pass, inside the constructor, started the first fetch for the form's pair.
  EXPECT_TRUE(app._chart_fetching);
  EXPECT_EQ(app._chart_symbol, "BTCUSDC");
  EXPECT_EQ(app._chart_next_at, t0 + 30.0);
  ASSERT_TRUE(wait_until([&] { return exchange.symbols().size() == 1; }));

  // While it is in flight a new pair is not noted and nothing new starts, even when due.
  tk.set_var(App::symbol_var, "  ethusdc ");
  clock.advance(std::chrono::seconds(31));
  app._ui_tick();
  EXPECT_TRUE(app._chart_fetching);
  EXPECT_EQ(app._chart_symbol, "BTCUSDC");
  EXPECT_EQ(app._chart_next_at, t0 + 30.0);

  // Once it has ended, the next pass draws its result and starts the new pair at once.
  exchange.release();
  ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));
  EXPECT_EQ(app._chart_data_q.size(), 1u);  // the record is there before the flag clears
  app._ui_tick();
  EXPECT_EQ(app._chart_symbol, "ETHUSDC");
  EXPECT_EQ(app._chart_next_at, t0 + 31.0 + 30.0);
  EXPECT_TRUE(app._chart_fetching);
  EXPECT_EQ(app._chart_ax->title().text, "BTCUSDC");  // the first result, drawn
  exchange.release();
  ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));
  app._ui_tick();
  EXPECT_EQ(app._chart_ax->title().text, "ETHUSDC");

  // Same pair: nothing until 30 s after the last start; exactly 30 s counts.
  clock.set(WallTime(std::chrono::microseconds(static_cast<std::int64_t>((t0 + 60.999) * 1e6))));
  app._ui_tick();
  EXPECT_FALSE(app._chart_fetching);
  clock.set(WallTime(std::chrono::microseconds(static_cast<std::int64_t>((t0 + 61.0) * 1e6))));
  app._ui_tick();
  EXPECT_TRUE(app._chart_fetching);
  EXPECT_EQ(app._chart_next_at, t0 + 91.0);
  exchange.release();
  ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));

  // An empty pair field fetches the default pair.
  tk.set_var(App::symbol_var, "   ");
  app._ui_tick();
  EXPECT_EQ(app._chart_symbol, "BTCUSDC");
  exchange.release();
  ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));
  EXPECT_THAT(exchange.symbols(), ElementsAre("BTCUSDC", "ETHUSDC", "ETHUSDC", "BTCUSDC"));
}

TEST(RefreshChart, FetchesEvery30SecondsShareOneConnectionToTheExchange) {
  testing::TestCa ca;
  const auto cert = ca.issue("127.0.0.1");
  FakeHttpServer exchange(
      [](const SeenRequest&) { return CannedReply{200, R"([[1709251200000,0,0,0,"100.5"]])"}; },
      testing::TlsFiles{cert.cert_path, cert.key_path});
  ExchangeEndpoint endpoint;
  endpoint.base_url = exchange.base_url();
  endpoint.ca_file = ca.ca_file();
  ManualClock clock(kStart);
  auto w = make_window({.clock = &clock, .chart_exchange = endpoint});
  App& app = *w.app;

  // The first fetch started with the window; three more follow, 30 s apart, each on a
  // thread of its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));
    clock.advance(std::chrono::seconds(30));
    app._ui_tick();
  }
  ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));

  const auto seen = exchange.seen("/api/v3/klines");
  ASSERT_EQ(seen.size(), 4u);
  std::set<std::string> connections;
  for (const auto& r : seen) connections.insert(r.connection);
  EXPECT_EQ(connections.size(), 1u);
}

TEST(RefreshChart, ClockSetBackWaitsForTheStoredDueTime) {
  ManualClock clock(kStart);
  const double t0 = clock.epoch_seconds();
  auto w = make_window({.clock = &clock});
  App& app = *w.app;
  ASSERT_TRUE(wait_until([&] { return !app._chart_fetching; }));
  clock.advance(-std::chrono::seconds(3600));
  app._ui_tick();
  clock.set(kStart + std::chrono::seconds(29));
  app._ui_tick();
  EXPECT_FALSE(app._chart_fetching);
  EXPECT_EQ(app._chart_next_at, t0 + 30.0);
}

TEST(RefreshChart, WithoutPlottingNoFetchStartsAndResultsAreNotRead) {
  GatedExchange exchange;
  exchange.release(10);
  auto w = make_window({.plotting = false, .chart_exchange = exchange.endpoint()});
  App& app = *w.app;
  app._chart_data_q.put(ChartResult{"BTCUSDC", std::nullopt, std::nullopt});
  app._ui_tick();
  app._ui_tick();
  EXPECT_FALSE(app._chart_fetching);
  EXPECT_FALSE(app._chart_symbol.has_value());
  EXPECT_EQ(app._chart_next_at, 0.0);
  EXPECT_EQ(app._chart_data_q.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(exchange.symbols().empty());
}

// ---------------------------------------------------------------------------
// Drawing chart results

class ChartDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    w = make_window({.clock = &clock});
    app = w.app.get();
    // Let the first fetch (to nowhere) come back and be drawn, so the window is quiet.
    ASSERT_TRUE(wait_until([&] { return !app->_chart_fetching; }));
    app->_ui_tick();
    ASSERT_EQ(app->_chart_data_q.size(), 0u);
  }

  std::vector<std::string> items(const std::string& tag) {
    return w.tk().call_list({app->_chart_canvas->widget(), "find", "withtag", tag});
  }

  ManualClock clock{kStart};
  testing::TestWindow w;
  App* app = nullptr;
};

TEST_F(ChartDrawing, DataViewDrawsTheLineTitledWithTheResultsPair) {
  w.tk().set_var(App::symbol_var, "BTCUSDC");
  app->_chart_data_q.put(ChartResult{"ETHUSDC", std::vector<std::int64_t>{1709251200000, 1709251500000, 1709251800000},
                                     std::vector<double>{100.5, 101.0, 99.25}});
  app->_ui_tick();
  const chart::Axes& ax = *app->_chart_ax;
  ASSERT_EQ(ax.lines().size(), 1u);
  EXPECT_EQ(ax.lines()[0].y, (std::vector<double>{100.5, 101.0, 99.25}));
  ASSERT_EQ(ax.lines()[0].x.size(), 3u);
  EXPECT_EQ(ax.lines()[0].x[1], chart::local_from_epoch_ms(1709251500000));
  EXPECT_EQ(ax.title().text, "ETHUSDC");
  EXPECT_FALSE(ax.title().color.has_value());
  EXPECT_TRUE(ax.grid_style().on);
  EXPECT_EQ(ax.grid_style().color, chart::GridStyle{}.color);  // the default look, not the card's
  EXPECT_TRUE(ax.texts().empty());
  EXPECT_EQ(ax.x_label_rotation(), 30.0);
  EXPECT_TRUE(ax.x_labels_right_aligned());
  EXPECT_EQ(items("line").size(), 1u);
  EXPECT_FALSE(items("xticklabel").empty());
}

TEST_F(ChartDrawing, FailureAndEmptyResultsShowNoDataTitledWithTheFormsPair) {
  const ChartResult results[] = {
      {"ETHUSDC", std::nullopt, std::nullopt},
      {"ETHUSDC", std::vector<std::int64_t>{}, std::vector<double>{}},
  };
  for (const auto& result : results) {
    SCOPED_TRACE(result.open_times ? "empty lists" : "failure");
    w.tk().set_var(App::symbol_var, " xrpusdc");
    app->_chart_data_q.put(ChartResult{"BTCUSDC", std::vector<std::int64_t>{1}, std::vector<double>{2.0}});
    app->_chart_data_q.put(result);
    app->_ui_tick();  // both are drawn in turn; the second stays
    const chart::Axes& ax = *app->_chart_ax;
    EXPECT_TRUE(ax.lines().empty());
    EXPECT_EQ(ax.facecolor(), THEME_CARD_2);
    EXPECT_EQ(ax.title().text, "XRPUSDC");
    EXPECT_EQ(ax.title().color, std::optional<std::string>(THEME_TEXT));
    ASSERT_EQ(ax.texts().size(), 1u);
    EXPECT_EQ(ax.texts()[0].text, "NO DATA");
    EXPECT_EQ(ax.texts()[0].x, 0.5);
    EXPECT_EQ(ax.texts()[0].y, 0.5);
    EXPECT_EQ(ax.texts()[0].color, std::optional<std::string>(THEME_MUTED));
    EXPECT_FALSE(ax.grid_style().on);
    const auto text_items = items("text");
    ASSERT_EQ(text_items.size(), 1u);
    EXPECT_EQ(w.tk().call({app->_chart_canvas->widget(), "itemcget", text_items[0], "-text"}), "NO DATA");
    EXPECT_EQ(w.tk().call({app->_chart_canvas->widget(), "itemcget", text_items[0], "-fill"}), THEME_MUTED);
    EXPECT_TRUE(items("line").empty());
    EXPECT_EQ(app->_chart_data_q.size(), 0u);
  }
}

TEST_F(ChartDrawing, AResultThatCannotBeDrawnLeavesTheRestForTheNextPass) {
  // Lists of different lengths cannot be plotted: that result is lost, the chart step
  // ends, and the result behind it waits for the next pass.
  app->_chart_data_q.put(ChartResult{"BTCUSDC", std::vector<std::int64_t>{1, 2}, std::vector<double>{1.0}});
  app->_chart_data_q.put(ChartResult{"BTCUSDC", std::nullopt, std::nullopt});
  app->_ui_tick();
  EXPECT_EQ(app->_chart_data_q.size(), 1u);
  EXPECT_EQ(w.tk().pending_timers(), 1u);
  app->_ui_tick();
  EXPECT_EQ(app->_chart_data_q.size(), 0u);
  EXPECT_EQ(app->_chart_ax->texts().at(0).text, "NO DATA");
}

// ---------------------------------------------------------------------------
// The label rules on their own

TEST(PanelLook, ReadingAppliesTheFallbacksBeforeAnyLabel) {
  const panel::Reading r = panel::read(Json{{"decision", 0}, {"position", nullptr}, {"have_tp", "x"}});
  EXPECT_EQ(r.decision, "-");
  EXPECT_EQ(r.position, "unknown");
  EXPECT_FALSE(r.have_sl);
  EXPECT_TRUE(r.have_tp);
  EXPECT_EQ(r.action, "-");
  EXPECT_EQ(r.equity, Json(0.0));
  EXPECT_THROW((void)panel::read(Json("BUY")), Error);
  EXPECT_EQ(panel::equity_text(Json(nullptr)), std::nullopt);
  EXPECT_EQ(panel::equity_text(Json::array()), std::nullopt);
  EXPECT_EQ(panel::equity_text(Json(2.675)), "2.67");  // the binary value is just below 2.675
  EXPECT_EQ(panel::equity_text(Json(-1.5)), "-1.50");
}

}  // namespace
}  // namespace korvex
