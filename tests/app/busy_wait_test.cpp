// The window while a save waits on a slow credential store. The input test runs on an
// X display of its own, where the test is the person at the pointer and the keyboard.
#include "app/busy_wait.hpp"

#include "app/constants.hpp"
#include "app/main_window.hpp"
#include "platform/error.hpp"
#include "support/x_display.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::make_window;
using testing::PrivateXServer;
using testing::run_until;
using testing::widget_for_var;
using testing::XClient;
using ::testing::HasSubstr;

/// DISPLAY names another X server for as long as this object lives.
class DisplayOverride {
 public:
  explicit DisplayOverride(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) _old = old;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayOverride() {
    if (_old) {
      ::setenv("DISPLAY", _old->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  DisplayOverride(const DisplayOverride&) = delete;
  DisplayOverride& operator=(const DisplayOverride&) = delete;

 private:
  std::optional<std::string> _old;
};

struct Point {
  int x;
  int y;
};

/// The middle of a widget, in screen coordinates.
Point centre_of(Tk& tk, const std::string& widget) {
  const auto number = [&](const char* what) { return std::stoi(tk.call({"winfo", what, widget})); };
  return {number("rootx") + number("width") / 2, number("rooty") + number("height") / 2};
}

TEST(SavingWindow, WhileTheStoreWorksTheWindowRefreshesShowsBusyAndTakesNoInput) {
  PrivateXServer server;
  DisplayOverride display(server.display());
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  XClient person(server.display());
  tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", tk.create_command([&app] { app.on_close(); })});
  ASSERT_TRUE(run_until(w, [&] { return tk.call({"winfo", "viewable", app.btn_save}) == "1"; }));
  tk.update();
  const std::string key_field = widget_for_var(tk, ".", "Entry", App::api_key_var);
  ASSERT_FALSE(key_field.empty());

  // Not busy, the person's input arrives: a click puts the cursor in the field, a key types.
  const Point field = centre_of(tk, key_field);
  person.click(field.x, field.y);
  person.type_key("a");
  ASSERT_TRUE(run_until(w, [&] { return tk.get_var(App::api_key_var) == "a"; }, 5s));

  const std::optional<unsigned long> frame = person.wait_for_window(APP_NAME, 5s);
  ASSERT_TRUE(frame);
  std::atomic<bool> release{false};
  w.store->while_saving = [&release] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;  // a failed check never hangs the test
    while (!release && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
  };
  struct {
    std::string busy, cursor, log;
    bool window = false;
  } seen;
  tk.after(300ms, [&] {
    seen.busy = tk.call({"tk", "busy", "status", "."});
    seen.cursor = tk.call({"tk", "busy", "cget", ".", "-cursor"});
    app._log("logged while saving");
    for (const std::string& button : {app.btn_save, app.btn_start, key_field}) {
      const Point p = centre_of(tk, button);
      person.click(p.x, p.y);
    }
    person.type_key("Tab");  // would move the focus on to a field
    person.type_key("b");
    EXPECT_TRUE(person.request_close(*frame));
    tk.after(500ms, [&] {
      seen.log = tk.call({app.txt_log, "get", "1.0", "end"});
      seen.window = tk.main_window_exists();
      release = true;
    });
  });
  const Json form_before = app._collect_ui_settings();
  tk.call({app.btn_save, "invoke"});

  EXPECT_EQ(seen.busy, "1");
  EXPECT_EQ(seen.cursor, "watch");
  EXPECT_THAT(seen.log, HasSubstr("logged while saving\n")) << "the refresh went on";
  EXPECT_TRUE(seen.window) << "the close request waited";
  EXPECT_EQ(w.store->saves.size(), 1u) << "the click on SAVE went nowhere";
  EXPECT_TRUE(w.engine->enables.empty()) << "nor the click on START";
  EXPECT_EQ(app._collect_ui_settings(), form_before) << "nor the keys";
  EXPECT_EQ(tk.call({"tk", "busy", "status", "."}), "0");
  EXPECT_EQ(tk.call({"focus", "-lastfor", "."}), key_field) << "the focus is back where it was";

  // The close request is carried out once the save has ended.
  const int stops = w.engine->stops;
  ASSERT_TRUE(run_until(w, [&] { return !tk.main_window_exists(); }, 5s));
  EXPECT_EQ(w.engine->stops, stops + 1);
}

TEST(RunWhileBusy, AFailureOfTheWorkReachesTheCallerAndLeavesTheWindowFree) {
  auto w = make_window();
  Tk& tk = w.tk();
  EXPECT_THAT(
      [&] {
        run_while_busy(
            tk,
            [] {
              std::this_thread::sleep_for(200ms);
              throw Error("disk full");
            },
            0ms);
      },
      ::testing::ThrowsMessage<Error>("disk full"));
  EXPECT_EQ(tk.call({"tk", "busy", "status", "."}), "0");
  EXPECT_EQ(tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"}), "");
}

}  // namespace
}  // namespace korvex
