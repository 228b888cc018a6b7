#pragma once
// Builds the real main window on the test's display with fake parts, and reads widget
// state back through the interpreter.

#include "app/main_window.hpp"
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvex::testing {

/// A settings store in memory that records every save; can be told to fail.
class FakeStore : public SettingsStorePort {
 public:
  Json stored = Json::object();
  std::vector<Json> saves;
  bool fail_saves = false;

  Json load(const LogCallback& /*log*/) override { return stored; }
  /// What the next saves report as not taken by the credential store.
  std::vector<SecretNotSaved> not_saved;
  /// Runs first in each save, on the thread the save runs on (a slow credential store).
  std::function<void()> while_saving;

  std::vector<SecretNotSaved> save(const Json& settings, const LogCallback& /*log*/) override {
    if (while_saving) while_saving();
    if (fail_saves) throw Error("[Errno 13] Permission denied: '/home/u/.korvex_helmsman/settings.tmp'");
    saves.push_back(settings);
    stored = settings;
    return not_saved;
  }
};

class FakeFeed : public SignalFeedPort {
 public:
  std::atomic<bool> connected{false};
  std::atomic<bool> fail{false};  ///< is_connected throws
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  FeedHooks hooks;

  void start() override { ++starts; }
  void stop() override { ++stops; }
  bool is_connected() override {
    if (fail) throw Error("feed state unreadable");
    return connected;
  }
};

/// An engine that arms and disarms as the real one does towards the window (its own
/// log line through the window's callback) and hands out a state record set by the test.
class FakeEngine : public TradingEnginePort {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::vector<bool> enables;
  EngineHooks hooks;
  Json state = Json::object();
  bool fail_state = false;  ///< get_ui_state throws

  void start() override { ++starts; }
  void stop() override { ++stops; }
  void enable_trading(bool enabled) override {
    enables.push_back(enabled);
    hooks.log_cb(enabled ? "\xF0\x9F\x9B\xA1\xEF\xB8\x8F Armato: ignoro segnali precedenti, attendo il prossimo."
                         : "\xF0\x9F\x9B\x91 Disarmato.");
  }
  Json get_ui_state() override {
    if (fail_state) throw Error("state lock poisoned");
    return state;
  }
};

/// A loopback address where nothing listens (port 9 is privileged, so no test server
/// takes it): the chart's default in window tests, whose fetches fail at once.
inline constexpr const char* NOWHERE = "http://127.0.0.1:9";

inline ExchangeEndpoint nowhere() {
  ExchangeEndpoint e;
  e.base_url = NOWHERE;
  return e;
}

/// The window with fakes, which stay reachable through the raw pointers.
struct TestWindow {
  FakeStore* store = nullptr;
  FakeFeed* feed = nullptr;
  FakeEngine* engine = nullptr;
  std::unique_ptr<App> app;
  std::filesystem::path log_file;  ///< private to this window, removed with it

  TestWindow() = default;
  TestWindow(TestWindow&&) = default;
  TestWindow& operator=(TestWindow&&) = default;
  ~TestWindow() {
    if (!app) return;
    // Let a chart fetch still under way end first, so that no thread of this test
    // outlives it.
    for (int i = 0; i < 3000 && app->_chart_fetching; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app.reset();
    std::error_code ec;
    std::filesystem::remove(log_file, ec);
  }

  Tk& tk() { return app->tk(); }
};

struct WindowSetup {
  Json stored = Json::object();
  bool plotting = true;
  bool start = true;
  std::optional<std::filesystem::path> program_dir = std::nullopt;
  Clock* clock = &system_clock();
  ExchangeEndpoint chart_exchange = nowhere();
  SmtpOptions smtp = {};
};

inline TestWindow make_window(WindowSetup setup = {}) {
  TestWindow w;
  AppParts parts;
  parts.make_store = [&w, stored = setup.stored] {
    auto s = std::make_unique<FakeStore>();
    s->stored = stored;
    w.store = s.get();
    return s;
  };
  parts.make_feed = [&w](FeedHooks hooks) {
    auto f = std::make_unique<FakeFeed>();
    f->hooks = std::move(hooks);
    w.feed = f.get();
    return f;
  };
  parts.make_engine = [&w](EngineHooks hooks) {
    auto e = std::make_unique<FakeEngine>();
    e->hooks = std::move(hooks);
    w.engine = e.get();
    return e;
  };
  AppOptions options;
  options.allow_plotting = setup.plotting;
  options.start = setup.start;
  options.program_dir = setup.program_dir ? *setup.program_dir : std::filesystem::path(KORVEX_APP_BINARY_DIR);
  static int windows = 0;
  w.log_file = std::filesystem::temp_directory_path() /
               ("korvex_window_test_" + std::to_string(::getpid()) + "_" + std::to_string(++windows) + ".log");
  options.log_file = w.log_file;
  options.clock = setup.clock;
  options.chart_exchange = setup.chart_exchange;
  options.smtp = setup.smtp;
  w.app = std::make_unique<App>(std::move(parts), std::move(options));
  return w;
}

/// Every line of a file (the window's action log file, for example).
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The messages of the window's action log file, without their time stamps.
inline std::vector<std::string> logged_messages(const TestWindow& w) {
  std::vector<std::string> out;
  for (const auto& line : file_lines(w.log_file)) out.push_back(line.size() > 20 ? line.substr(20) : "");
  return out;
}

/// One modal message box as the user saw it.
struct SeenBox {
  std::string title;
  std::string message;
  std::string icon;  ///< the icon's image, "::tk::icons::error" for an error box
  std::vector<std::string> logged_when_shown;  ///< the action log file's messages at that moment
};

/// Watches for Tk's message box while the window runs and closes each one with its OK
/// button, as a user would, after noting what it said.
class BoxWatcher {
 public:
  explicit BoxWatcher(TestWindow& w) : _w(w) { _schedule(); }
  ~BoxWatcher() {
    if (_timer && _w.app) _w.tk().cancel_after(*_timer);
  }
  BoxWatcher(const BoxWatcher&) = delete;
  BoxWatcher& operator=(const BoxWatcher&) = delete;

  std::vector<SeenBox> boxes;

 private:
  void _schedule() {
    _timer = _w.tk().after(std::chrono::milliseconds(10), [this] {
      _timer.reset();
      _check();
      _schedule();
    });
  }
  void _check() {
    Tk& tk = _w.tk();
    const std::string box = ".__tk__messagebox";
    if (tk.call({"winfo", "exists", box}) != "1" || tk.call({"winfo", "ismapped", box}) != "1") return;
    boxes.push_back(SeenBox{tk.call({"wm", "title", box}), tk.call({box + ".msg", "cget", "-text"}),
                            tk.call({box + ".bitmap", "cget", "-image"}), logged_messages(_w)});
    tk.call({box + ".ok", "invoke"});
  }

  TestWindow& _w;
  std::optional<Tk::TimerId> _timer;
};

/// Runs the window's event loop until `done` holds or `timeout` has passed.
template <typename Pred>
bool run_until(TestWindow& w, Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    w.tk().do_one_event(true);
  }
  return true;
}

/// "-key value -key value" (grid info, pack info) as a map.
inline std::map<std::string, std::string> option_map(const std::vector<std::string>& words) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) out[words[i]] = words[i + 1];
  return out;
}

inline std::map<std::string, std::string> grid_info(Tk& tk, const std::string& w) {
  return option_map(tk.call_list({"grid", "info", w}));
}

inline std::map<std::string, std::string> pack_info(Tk& tk, const std::string& w) {
  return option_map(tk.call_list({"pack", "info", w}));
}

inline std::string cget(Tk& tk, const std::string& w, const std::string& option) {
  return tk.call({w, "cget", option});
}

/// Every widget below `root`, depth first, in creation order.
inline std::vector<std::string> descendants(Tk& tk, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& child : tk.call_list({"winfo", "children", root})) {
    out.push_back(child);
    for (auto& d : descendants(tk, child)) out.push_back(std::move(d));
  }
  return out;
}

/// The widget of Tk class `cls` below `root` bound to the variable `var`
/// (-textvariable or -variable); empty when there is none.
inline std::string widget_for_var(Tk& tk, const std::string& root, const std::string& cls, const std::string& var) {
  for (const auto& w : descendants(tk, root)) {
    if (tk.call({"winfo", "class", w}) != cls) continue;
    const std::string option = (cls == "Entry" || cls == "Menubutton") ? "-textvariable" : "-variable";
    if (cget(tk, w, option) == var) return w;
  }
  return "";
}

}  // namespace korvex::testing
