/*
 * Tests ActionLog and _fatal. Each message goes to the queue as shown and is also appended to a
 * file in the working folder, after a local-time stamp. Control characters are escaped and long
 * lines are cut at 4096 characters, the same way on screen and in the file. A fixture moves each
 * test into a temporary working folder with a fixed TZ, because the log files are named relative
 * to the working folder and the stamp is local time. A file that cannot be written is ignored, and
 * concurrent writers must keep each line whole and in order per thread.
 */
#include "app/action_log.hpp"

#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

/// Runs the test in a fresh working folder and a fixed time zone, and puts both back.
class InTempWorkingFolder {
 public:
  // The working folder is saved before it is changed, and tzset is called after setting TZ so that
  // local-time conversions see the new zone at once.
  explicit InTempWorkingFolder(const char* tz = "UTC0") : _saved_cwd(fs::current_path()) {
    fs::current_path(_dir.path());
    // TZ may be unset; _had_tz tells unset apart from any set value, so the destructor can restore
    // exactly the earlier state.
    const char* saved_tz = std::getenv("TZ");
    _had_tz = saved_tz != nullptr;
    if (_had_tz) _saved_tz = saved_tz;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts the previous working folder back before the TempDir member is destroyed, so the process
  // does not stay inside the folder being removed.
  ~InTempWorkingFolder() {
    fs::current_path(_saved_cwd);
    if (_had_tz) {
      ::setenv("TZ", _saved_tz.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  [[nodiscard]] const fs::path& path() const { return _dir.path(); }

 private:
  TempDir _dir;
  fs::path _saved_cwd;
  bool _had_tz = false;
  std::string _saved_tz;
};

// Empties the queue without blocking, keeping queue order, and stops at the first get_nowait that
// returns nothing.
std::vector<std::string> drain(LogQueue& queue) {
  std::vector<std::string> items;
  while (auto item = queue.get_nowait()) items.push_back(*item);
  return items;
}

TEST(ActionLog, QueuesTheMessageAndAppendsAStampedLineToTheFileInTheWorkingFolder) {
  InTempWorkingFolder cwd;
  // The 678901 microseconds show that fractions are dropped: 03:04:05.678901 is stamped as
  // 03:04:05.
  ManualClock clock(utc_time(2026, 1, 2, 3, 4, 5, 678901));
  LogQueue queue;
  const ActionLog log(queue, LOG_FILE, clock);

  log("\xe2\x9c\x85 Settings saved (local).");
  log("\xf0\x9f\x94\xb4 STOP.");
  // 03:04:05 plus 61 seconds is 03:05:06, the stamp of the next two lines.
  clock.advance(std::chrono::seconds(61));
  // An empty message still gives a stamped line, which then ends with the stamp's separating
  // space.
  log("");
  log("\xe2\x9a\xa0\xef\xb8\x8f Attenzione: pi\xc3\xb9 tardi");

  EXPECT_EQ(drain(queue), (std::vector<std::string>{"\xe2\x9c\x85 Settings saved (local).", "\xf0\x9f\x94\xb4 STOP.", "",
                                                    "\xe2\x9a\xa0\xef\xb8\x8f Attenzione: pi\xc3\xb9 tardi"}));
  EXPECT_EQ(read_bytes(cwd.path() / "KorvexHelmsman.log"),
            "2026-01-02 03:04:05 \xe2\x9c\x85 Settings saved (local).\n"
            "2026-01-02 03:04:05 \xf0\x9f\x94\xb4 STOP.\n"
            "2026-01-02 03:05:06 \n"
            "2026-01-02 03:05:06 \xe2\x9a\xa0\xef\xb8\x8f Attenzione: pi\xc3\xb9 tardi\n");
}

TEST(ActionLog, StampIsLocalTime) {
  // In POSIX TZ syntax, IST-5:30 is five and a half hours ahead of UTC, so 20:59:59 UTC on 31
  // December becomes 02:29:59 local on 1 January, across the year boundary.
  InTempWorkingFolder cwd("IST-5:30");
  ManualClock clock(utc_time(2025, 12, 31, 20, 59, 59));
  LogQueue queue;
  ActionLog(queue, LOG_FILE, clock)("x");
  EXPECT_EQ(read_bytes(cwd.path() / LOG_FILE), "2026-01-01 02:29:59 x\n");
}

TEST(ActionLog, ExistingFileIsAppendedTo) {
  InTempWorkingFolder cwd;
  // The earlier content shows that the file is opened for appending, not truncated.
  write_bytes(cwd.path() / LOG_FILE, "older line\n");
  ManualClock clock(utc_time(2026, 3, 4, 5, 6, 7));
  LogQueue queue;
  ActionLog(queue, LOG_FILE, clock)("new");
  EXPECT_EQ(read_bytes(cwd.path() / LOG_FILE), "older line\n2026-03-04 05:06:07 new\n");
}

TEST(ActionLog, FileThatCannotBeWrittenIsIgnoredAndTheWindowStillGetsTheLine) {
  InTempWorkingFolder cwd;
  // A folder with the log file's name makes the first write fail, and the second log's parent
  // folder does not exist; neither can be written, yet both lines reach the queue.
  fs::create_directory(cwd.path() / LOG_FILE);  // a folder in the way
  LogQueue queue;
  ManualClock clock(utc_time(2026, 1, 2));
  ActionLog(queue, LOG_FILE, clock)("first");
  ActionLog(queue, cwd.path() / "missing-folder" / "x.log", clock)("second");
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"first", "second"}));
  // Neither failure is repaired: the folder stays a folder, and the missing parent is not created.
  EXPECT_TRUE(fs::is_directory(cwd.path() / LOG_FILE));
  EXPECT_FALSE(fs::exists(cwd.path() / "missing-folder"));
}

/// Logs each message and expects the line of its pair on the queue and, time-stamped,
/// in the file.
template <std::size_t N>
void expect_logged_as(const std::pair<std::string, std::string> (&cases)[N]) {
  InTempWorkingFolder cwd;
  ManualClock clock(utc_time(2026, 1, 2, 3, 4, 5));
  LogQueue queue;
  const ActionLog log(queue, LOG_FILE, clock);
  // One log and one frozen clock serve every case, so the expected file grows by one line per
  // case, each with the same stamp.
  std::string expected_file;
  for (const auto& [msg, shown] : cases) {
    // Only the first 40 bytes go into the trace, which keeps failure output short for the very
    // long cases.
    SCOPED_TRACE(shown.substr(0, 40));
    log(msg);
    // Each message is checked on the queue right after it is logged, so a case's line cannot be
    // mistaken for another's.
    EXPECT_EQ(queue.get_nowait(), shown);
    expected_file += "2026-01-02 03:04:05 " + shown + "\n";
  }
  EXPECT_EQ(read_bytes(cwd.path() / LOG_FILE), expected_file);
}

TEST(ActionLog, ControlCharactersAreEscapedOnScreenAndInTheFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"line one\nline two", "line one\\nline two"},
      {"2026-01-01 00:00:00 fake\r\n", "2026-01-01 00:00:00 fake\\r\\n"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"next line \xc2\x85 end", "next line \\x85 end"},
      {"separators \xe2\x80\xa8 \xe2\x80\xa9", "separators \\u2028 \\u2029"},
      {"broken \xff\xc3 bytes", "broken \\xff\\xc3 bytes"},
      {"kept: \xe2\x9a\xa0\xef\xb8\x8f caff\xc3\xa8 \xf0\x9f\x93\xa5 \\n", "kept: \xe2\x9a\xa0\xef\xb8\x8f caff\xc3\xa8 \xf0\x9f\x93\xa5 \\n"},
  };
  // single_line is checked on its own first, then the same pairs go through the whole logging
  // path.
  for (const auto& [msg, shown] : cases) EXPECT_EQ(single_line(msg), shown);
  expect_logged_as(cases);
}

TEST(ActionLog, ALineIsCutAfter4096CharactersOnScreenAndInTheFile) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string emoji = "\xF0\x9F\x93\xA1";
  std::string emojis_4096;
  std::string emojis_4097;
  for (int i = 0; i < 4096; ++i) emojis_4096 += emoji;
  emojis_4097 = emojis_4096 + emoji;
  // The limit counts characters, not bytes: 4096 four-byte emoji are kept whole, and a 4097th is
  // cut. In the last case, 4094 x's plus a four-character escape reach 4096 after the escape's
  // first two characters, so the line ends in a backslash, x and the ellipsis.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(1024 * 1024, 'x'), std::string(4096, 'x') + ellipsis},
      {emojis_4096, emojis_4096},
      {emojis_4097, emojis_4096 + ellipsis},
      // The escapes count as what they show: a control character is four.
      {std::string(4094, 'x') + "\x1b" + "tail", std::string(4094, 'x') + "\\x" + ellipsis},
  };
  expect_logged_as(cases);
}

TEST(ActionLog, LinesFromManyThreadsStayWholeAndInOrderPerThread) {
  InTempWorkingFolder cwd;
  LogQueue queue;
  // With the real clock, only the stamp's shape can be checked below.
  const ActionLog log(queue);  // the real clock
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // The filler makes each line over 3000 bytes long, so a line written in pieces could interleave
  // with another thread's and be caught by the checks below.
  const std::string filler(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + filler);
    });
  }
  for (auto& th : threads) th.join();

  // Order is checked per thread only: next_in_queue[t] is the line number that thread t must show
  // next, while lines of different threads may interleave freely.
  std::vector<int> next_in_queue(kThreads, 0);
  int queued = 0;
  while (auto item = queue.get_nowait()) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(item->c_str(), "thread %d line %d", &t, &i), 2) << *item;
    EXPECT_EQ(i, next_in_queue[t]++);
    ++queued;
  }
  EXPECT_EQ(queued, kThreads * kLines);

  std::istringstream file(read_bytes(cwd.path() / LOG_FILE));
  std::string line;
  std::vector<int> next_in_file(kThreads, 0);
  int lines = 0;
  while (std::getline(file, line)) {
    ++lines;
    // A stamp such as 2026-01-02 03:04:05 is 19 characters long, so character 19 is the separating
    // space and the message starts at 20.
    ASSERT_GT(line.size(), 20u);
    EXPECT_EQ(line[19], ' ');
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "thread %d line %d", &t, &i), 2) << line.substr(0, 60);
    EXPECT_EQ(i, next_in_file[t]++);
    // The filler must end every line, which shows that no line was cut short or spliced with
    // another.
    EXPECT_EQ(line.substr(line.size() - filler.size()), filler);
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(Fatal, AppendsTheMessageAndALineEndToTheFatalLog) {
  InTempWorkingFolder cwd;
  // _fatal writes the message as given, inner newlines included, with no stamp and no escaping,
  // and adds one line end.
  _fatal("Traceback:\n  start-up failed");
  _fatal("second");
  EXPECT_EQ(read_bytes(cwd.path() / "KorvexHelmsman_fatal.log"), "Traceback:\n  start-up failed\nsecond\n");
}

TEST(Fatal, ReturnsNormallyWhenTheFatalLogCannotBeWritten) {
  InTempWorkingFolder cwd;
  fs::create_directory(cwd.path() / "KorvexHelmsman_fatal.log");
  // A folder with the fatal log's name makes the write fail; the test passes only if _fatal
  // returns without throwing and leaves the folder in place.
  _fatal("nowhere to go");
  EXPECT_TRUE(fs::is_directory(cwd.path() / "KorvexHelmsman_fatal.log"));
}

}  // namespace
}  // namespace korvex
