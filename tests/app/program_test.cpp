// The whole program as a process: the released executable where it talks to nothing
// (no display), and its loopback build against a fake signal site and a fake exchange
// on a private X display.
#include "app/program.hpp"

#include "app/theme.hpp"
#include "support/child_process.hpp"
#include "support/fake_exchange.hpp"
#include "platform/error.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace korvex {
namespace {

using testing::CannedReply;
using testing::ChildProcess;
using testing::FakeExchange;
using testing::FakeHttpServer;
using testing::Image;
using testing::PrivateXServer;
using testing::read_bytes;
using testing::rgb_of;
using testing::SeenRequest;
using testing::TempDir;
using testing::XClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kLongWait = std::chrono::seconds(30);

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds timeout = kLongWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// A private home and working folder, and the environment the program gets: nothing
/// of the test's own, no session bus (a dead address, so no keyring is ever reached).
struct Sandbox {
  TempDir dir{"korvex-program"};
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path work = dir.path() / "work";

  Sandbox() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(work);
  }

  [[nodiscard]] std::map<std::string, std::string> env(const std::string& display = "") const {
    std::map<std::string, std::string> e{
        {"HOME", home.string()},
        {"PATH", "/usr/bin:/bin"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()},
        {"TZ", "UTC"},
    };
    if (!display.empty()) e["DISPLAY"] = display;
    return e;
  }
};

TEST(Program, WithoutADisplayItExitsOneWithTheFatalLogAndTheStartupText) {
  Sandbox box;
  ChildProcess program({KORVEX_PROGRAM}, box.env(), box.work, box.dir.path());
  ASSERT_EQ(program.wait(kLongWait), 1);

  const std::string message = "no display name and no $DISPLAY environment variable";
  const std::string trace = "korvex::Error: " + message;
  // The trace first (the start block), then the box's text (the fatal report, since no
  // box can be shown without a display).
  EXPECT_EQ(file_text(box.work / "KorvexHelmsman_fatal.log"),
            trace + "\nGUI startup error.\n\nSee KorvexHelmsman_fatal.log\n\n" + message + "\n");
  EXPECT_THAT(program.stderr_text(), HasSubstr(trace));
  EXPECT_FALSE(std::filesystem::exists(box.home / ".korvex_helmsman"));  // the window came first
  EXPECT_FALSE(std::filesystem::exists(box.work / "KorvexHelmsman.log"));
}

TEST(Program, StartupTextsHoldTheErrorsMessage) {
  EXPECT_EQ(startup_error_text("boom"), "GUI startup error.\n\nSee KorvexHelmsman_fatal.log\n\nboom");
  EXPECT_EQ(startup_trace(Error("boom")), "korvex::Error: boom");
  const std::string facilities = facilities_missing_text("libtk8.6.so: cannot open shared object file");
  const auto first = facilities.find("\n\n");
  const auto second = facilities.find("\n\n", first + 2);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(facilities.find("\n\n", second + 2), std::string::npos);  // three paragraphs
  EXPECT_THAT(facilities.substr(first + 2, second - first - 2), HasSubstr("libtk8.6.so: cannot open shared object"));
  EXPECT_THAT(facilities.substr(second + 2), HasSubstr("apt-get install libtk8.6"));
}

/// A signal site and an exchange on loopback, as far as the running window uses them.
struct LoopbackWorld {
  FakeHttpServer site{[](const SeenRequest& r) {
    if (r.path != "/api/latest" && r.path != "/.netlify/functions/latest") return CannedReply{404, "{}"};
    return CannedReply{200, R"({"signal":"hold","at":"2026-01-01T00:00:00Z","pair":"BTCUSDC"})"};
  }};
  FakeExchange exchange;

  LoopbackWorld() {
    Json candles = Json::array();
    for (int i = 0; i < 288; ++i) {
      const double close = 100.0 + 10.0 * std::sin(i / 20.0);
      candles.push_back(Json::array({1767225600000 + i * 300000, "0", "0", "0", std::to_string(close), "0"}));
    }
    exchange.on("GET", "/api/v3/klines", CannedReply{200, candles.dump()});
  }
};

TEST(Program, OnLoopbackItStartsShowsTheSiteOnlineDrawsAndExitsZeroOnClose) {
  Sandbox box;
  LoopbackWorld world;
  PrivateXServer x;
  XClient client(x.display());
  ChildProcess program({KORVEX_PROGRAM_ON_LOOPBACK, world.site.base_url(), world.exchange.base_url()},
                       box.env(x.display()), box.work, box.dir.path());

  const auto window = client.wait_for_window("Korvex Helmsman", kLongWait);
  ASSERT_TRUE(window.has_value()) << program.stderr_text();
  const std::filesystem::path log = box.work / "KorvexHelmsman.log";
  ASSERT_TRUE(wait_until([&] {
    return file_text(log).find("\xF0\x9F\x93\xA1 SignalPoller ON \xE2\x80\x94 " + world.site.base_url() + "\n") !=
           std::string::npos;
  })) << file_text(log);

  // The site badge turns green and the chart draws the day's line (its default blue).
  const std::uint32_t online = rgb_of(THEME_SUCCESS);
  const std::uint32_t line = rgb_of("#1f77b4");
  Image shot;
  ASSERT_TRUE(wait_until([&] {
    shot = client.capture(*window);
    return shot.count(online) > 0 && shot.count(line) > 0;
  })) << "online pixels " << shot.count(online) << ", line pixels " << shot.count(line);
  shot.write_ppm("korvex_helmsman_window.ppm");  // beside the test, for a look by eye
  EXPECT_EQ(shot.width, 1120);
  EXPECT_EQ(shot.height, 780);
  EXPECT_GT(shot.distinct_colours(), 20u);
  EXPECT_GT(shot.count(rgb_of(THEME_BG)), 10000u);  // the window's own background, not a blank screen

  const auto klines = world.exchange.requests("/api/v3/klines");
  ASSERT_FALSE(klines.empty());
  EXPECT_EQ(klines[0].query, "symbol=BTCUSDC&interval=5m&limit=288");
  EXPECT_FALSE(klines[0].has_header("x-mbx-apikey"));
  EXPECT_FALSE(world.site.seen("/api/latest").empty());

  ASSERT_TRUE(client.request_close(*window));
  ASSERT_EQ(program.wait(kLongWait), 0) << program.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(box.work / "KorvexHelmsman_fatal.log"));
  EXPECT_TRUE(std::filesystem::is_directory(box.home / ".korvex_helmsman"));
  EXPECT_FALSE(std::filesystem::exists(box.home / ".korvex_helmsman" / "settings.json"));  // nothing saved on close
  EXPECT_EQ(program.stderr_text(), "");
}

TEST(Program, ASettingsFolderThatCannotBeMadeShowsTheErrorBoxThenExitsOne) {
  Sandbox box;
  LoopbackWorld world;
  testing::write_bytes(box.home / ".korvex_helmsman", "a file where the folder belongs");
  PrivateXServer x;
  XClient client(x.display());
  ChildProcess program({KORVEX_PROGRAM_ON_LOOPBACK, world.site.base_url(), world.exchange.base_url()},
                       box.env(x.display()), box.work, box.dir.path());

  // The only window is the error box, titled with the program's name.
  const auto dialog = client.wait_for_window("Korvex Helmsman", kLongWait);
  ASSERT_TRUE(dialog.has_value()) << program.stderr_text();
  const std::string fatal = file_text(box.work / "KorvexHelmsman_fatal.log");
  EXPECT_THAT(fatal, ::testing::StartsWith("korvex::Error: "));
  EXPECT_THAT(fatal, HasSubstr(".korvex_helmsman"));
  EXPECT_TRUE(program.running());  // it waits for the user to close the box

  ASSERT_TRUE(client.request_close(*dialog));
  ASSERT_EQ(program.wait(kLongWait), 1);
  EXPECT_EQ(file_text(box.work / "KorvexHelmsman_fatal.log"), fatal);  // the box was shown: no second entry
  EXPECT_THAT(program.stderr_text(), HasSubstr(fatal.substr(0, fatal.size() - 1)));
  EXPECT_FALSE(std::filesystem::exists(box.work / "KorvexHelmsman.log"));
  EXPECT_TRUE(world.site.seen().empty());  // no worker ever started
}

/// The names in a folder, each with its bytes, inode and time of last change, to show
/// that nothing in it was touched.
std::string folder_state(const std::filesystem::path& folder) {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &info), 0);
    out += entry.path().filename().string() + " " + std::to_string(info.st_ino) + " " +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " " +
           read_bytes(entry.path()) + "\n";
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Two copies on one home folder would both trade its account. While one runs, a second
// says in one box that the program is already running and ends with status 1,
// touching neither the settings nor any log; once the first is killed outright, the
// next start comes up.
TEST(Program, ASecondCopyOnTheSameSettingsFolderSaysItIsRunningAndTouchesNothing) {
  Sandbox box;
  LoopbackWorld world;
  const std::filesystem::path folder = box.home / ".korvex_helmsman";
  std::filesystem::create_directories(folder);
  testing::write_bytes(folder / "settings.json", R"({"symbol": "ETHUSDC"})");
  for (const char* name : {"first", "second", "third", "second_work"}) {
    std::filesystem::create_directories(box.dir.path() / name);
  }
  const std::vector<std::string> argv = {KORVEX_PROGRAM_ON_LOOPBACK, world.site.base_url(), world.exchange.base_url()};
  const std::string started = "\xF0\x9F\x93\xA1 SignalPoller ON \xE2\x80\x94 " + world.site.base_url() + "\n";
  const std::filesystem::path log = box.work / "KorvexHelmsman.log";
  PrivateXServer x;
  XClient client(x.display());

  ChildProcess first(argv, box.env(x.display()), box.work, box.dir.path() / "first");
  ASSERT_TRUE(client.wait_for_window("Korvex Helmsman", kLongWait).has_value()) << first.stderr_text();
  ASSERT_TRUE(wait_until([&] { return occurrences(file_text(log), started) == 1; })) << file_text(log);
  const std::string settings_before = folder_state(folder);

  // The second copy on a display of its own, where its box is the only window.
  PrivateXServer other_x;
  XClient other_client(other_x.display());
  const std::filesystem::path second_work = box.dir.path() / "second_work";
  ChildProcess second(argv, box.env(other_x.display()), second_work, box.dir.path() / "second");
  const auto dialog = other_client.wait_for_window("Korvex Helmsman", kLongWait);
  ASSERT_TRUE(dialog.has_value()) << second.stderr_text();
  EXPECT_EQ(other_client.mapped_windows_titled("Korvex Helmsman").size(), 1u);
  ASSERT_TRUE(other_client.request_close(*dialog));
  ASSERT_EQ(second.wait(kLongWait), 1);
  EXPECT_THAT(second.stderr_text(), HasSubstr("Korvex Helmsman is already running"));
  EXPECT_THAT(second.stderr_text(), HasSubstr(folder.string()));
  EXPECT_THAT(second.stderr_text(), StartsWith("Korvex Helmsman is already running")) << "the message alone";
  EXPECT_THAT(second.stderr_text(), Not(HasSubstr("korvex::"))) << "no type name of the program's own";
  EXPECT_EQ(folder_state(folder), settings_before);
  EXPECT_TRUE(std::filesystem::is_empty(second_work)) << "neither the action log nor the fatal log";
  EXPECT_EQ(occurrences(file_text(log), started), 1u) << "no second signal feed";
  EXPECT_TRUE(first.running());

  // Killed without a chance to let go, the first copy leaves nothing that blocks.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_EQ(first.wait(kLongWait), 128 + SIGKILL);
  ChildProcess third(argv, box.env(x.display()), box.work, box.dir.path() / "third");
  ASSERT_TRUE(wait_until([&] { return occurrences(file_text(log), started) == 2; }))
      << third.stderr_text() << file_text(log);
  const auto window = client.wait_for_window("Korvex Helmsman", kLongWait);
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(client.request_close(*window));
  ASSERT_EQ(third.wait(kLongWait), 0) << third.stderr_text();
  EXPECT_FALSE(std::filesystem::exists(box.work / "KorvexHelmsman_fatal.log"));
}

/// Raises the soft limit on core files as far as the hard limit allows while it lives,
/// so that the processes started meanwhile may dump one.
class CoreFilesAllowed {
 public:
  CoreFilesAllowed() {
    if (::getrlimit(RLIMIT_CORE, &_saved) != 0) throw std::runtime_error("getrlimit failed");
    rlimit raised = _saved;
    raised.rlim_cur = raised.rlim_max;
    if (::setrlimit(RLIMIT_CORE, &raised) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~CoreFilesAllowed() { (void)::setrlimit(RLIMIT_CORE, &_saved); }
  CoreFilesAllowed(const CoreFilesAllowed&) = delete;
  CoreFilesAllowed& operator=(const CoreFilesAllowed&) = delete;

 private:
  rlimit _saved{};
};

bool holds_a_core_file(const std::filesystem::path& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("core", 0) == 0) return true;
  }
  return false;
}

// The window holds the API secret and the mail password in its memory: killed by a
// signal whose default is a core dump, it leaves none, where a process that may be
// dumped, killed the same way beside it, leaves one.
TEST(Program, TheRunningProgramLeavesNoCoreFileWhenKilled) {
  Sandbox box;
  LoopbackWorld world;
  PrivateXServer x;
  XClient client(x.display());
  const std::filesystem::path beside = box.dir.path() / "beside";
  std::filesystem::create_directories(beside / "work");
  std::optional<ChildProcess> program;
  std::optional<ChildProcess> dumpable;
  {
    CoreFilesAllowed cores;
    program.emplace(std::vector<std::string>{KORVEX_PROGRAM_ON_LOOPBACK, world.site.base_url(),
                                             world.exchange.base_url()},
                    box.env(x.display()), box.work, box.dir.path());
    dumpable.emplace(std::vector<std::string>{"/bin/sleep", "600"}, box.env(), beside / "work", beside);
  }
  ASSERT_TRUE(client.wait_for_window("Korvex Helmsman", kLongWait).has_value()) << program->stderr_text();

  ASSERT_EQ(::kill(dumpable->pid(), SIGQUIT), 0);
  ASSERT_EQ(dumpable->wait(kLongWait), 128 + SIGQUIT);
  if (!holds_a_core_file(beside / "work")) {
    GTEST_SKIP() << "this system keeps no core file in the working folder (kernel.core_pattern, RLIMIT_CORE)";
  }
  ASSERT_EQ(::kill(program->pid(), SIGQUIT), 0);
  ASSERT_EQ(program->wait(kLongWait), 128 + SIGQUIT);
  EXPECT_FALSE(holds_a_core_file(box.work));
}

}  // namespace
}  // namespace korvex
