#pragma once
// Builds the real main window on the test's display with fake parts, and reads widget
// state back through the interpreter.

#include "app/main_window.hpp"
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvex::testing {

/// A settings store in memory that records every save; can be told to fail.
class FakeStore : public SettingsStorePort {
 public:
  Json stored = Json::object();
  std::vector<Json> saves;
  bool fail_saves = false;

  Json load() override { return stored; }
  void save(const Json& settings) override {
    if (fail_saves) throw Error("[Errno 13] Permission denied: '/home/u/.korvex_helmsman/settings.tmp'");
    saves.push_back(settings);
    stored = settings;
  }
};

class FakeFeed : public SignalFeedPort {
 public:
  std::atomic<bool> connected{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  FeedHooks hooks;

  void start() override { ++starts; }
  void stop() override { ++stops; }
  bool is_connected() override { return connected; }
};

class FakeEngine : public TradingEnginePort {
 public:
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::vector<bool> enables;
  EngineHooks hooks;

  void start() override { ++starts; }
  void stop() override { ++stops; }
  void enable_trading(bool enabled) override { enables.push_back(enabled); }
  Json get_ui_state() override { return Json::object(); }
};

/// The window with fakes, which stay reachable through the raw pointers.
struct TestWindow {
  FakeStore* store = nullptr;
  FakeFeed* feed = nullptr;
  FakeEngine* engine = nullptr;
  std::unique_ptr<App> app;
  std::filesystem::path log_file;  ///< private to this window, removed with it

  TestWindow() = default;
  TestWindow(TestWindow&&) = default;
  ~TestWindow() {
    if (!app) return;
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
  w.app = std::make_unique<App>(std::move(parts), std::move(options));
  return w;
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
