/*
 * Tests the Tcl/Tk binding. tcl_text converts between UTF-8 and Tcl's internal form, where NUL is
 * written as C0 80 and characters above the basic plane as surrogate halves. Tk::make_list and
 * split_list quote and unquote list words. A Tk instance, which needs a display, passes words to
 * Tcl as separate arguments, runs C++ callbacks as commands, timers, posted tasks and traces, and
 * turns every failure into Error or into a report for the error sink. The final tests check the
 * event loop's wake-ups, file events, main-loop exit and that a call from a thread other than the
 * UI thread aborts.
 */
#include "platform/tk.hpp"

#include "platform/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace korvex {
namespace {

using ::testing::HasSubstr;

const std::string kEmoji = "\xF0\x9F\x93\xA1";                        // U+1F4E1
const std::string kEmojiTcl = "\xED\xA0\xBD\xED\xB3\xA1";             // its surrogate pair, Tcl's form
const std::string kReplacement = "\xEF\xBF\xBD";                       // U+FFFD
// One value that holds an embedded NUL, an emoji, a character followed by a variation selector and
// accented text, so a single round trip exercises every conversion.
const std::string kMixed = std::string("a\0b ", 4) + kEmoji + " \xE2\x9C\x85\xEF\xB8\x8F caf\xC3\xA9 \xE2\x80\xA2";

struct TextCase {
  const char* label;
  std::string utf8;
  std::string tcl;
};

// Only NUL and code points above the basic plane change form; from_tcl must undo to_tcl exactly
// for every case.
TEST(TclText, ConvertsNulAndCharactersAboveTheBasicPlaneBothWays) {
  const TextCase cases[] = {
      {"ascii", "plain [text] $x {y}", "plain [text] $x {y}"},
      {"nul", std::string("a\0b", 3), "a\xC0\x80" "b"},
      {"emoji", kEmoji, kEmojiTcl},
      {"check mark with variation selector", "\xE2\x9C\x85\xEF\xB8\x8F", "\xE2\x9C\x85\xEF\xB8\x8F"},
      {"accented and bullet", "caf\xC3\xA9 \xE2\x80\xA2", "caf\xC3\xA9 \xE2\x80\xA2"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tcl_text::to_tcl(c.utf8), c.tcl);
    EXPECT_EQ(tcl_text::from_tcl(c.tcl), c.utf8);
  }
}

// Each invalid byte becomes its own replacement character, so a cut two-byte start gives two and
// an encoded surrogate gives three; the C0 80 form is accepted only on the way back from Tcl.
TEST(TclText, InvalidBytesBecomeReplacementCharacters) {
  const TextCase cases[] = {
      {"stray continuation byte", "x\x80y", "x" + kReplacement + "y"},
      {"byte ff", "x\xFFy", "x" + kReplacement + "y"},
      {"cut four-byte sequence", "x\xF0\x9F", "x" + kReplacement + kReplacement},
      {"overlong nul", "\xC0\x80", kReplacement + kReplacement},
      {"encoded surrogate", "\xED\xA0\xBD", kReplacement + kReplacement + kReplacement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tcl_text::to_tcl(c.utf8), c.tcl);
  }
  // On the way back a lone surrogate half is one replacement character.
  EXPECT_EQ(tcl_text::from_tcl("x\xED\xA0\xBDy"), "x" + kReplacement + "y");
  // A low half with no high half before it also becomes a single replacement character.
  EXPECT_EQ(tcl_text::from_tcl("\xED\xB3\xA1"), kReplacement);
  // Tcl sometimes keeps a four-byte sequence as it was given; it passes unchanged.
  EXPECT_EQ(tcl_text::from_tcl(kEmoji), kEmoji);
}

// Words with blanks are braced, and lone braces, Tcl syntax, an empty word and an emoji must all
// survive the round trip; an unbalanced brace makes split_list throw Error.
TEST(TkList, MakeAndSplitRoundTripWordsWithBlanksAndBraces) {
  const std::vector<std::string> words = {"Segoe UI", "10", "bold", "{", "a}b", "$x [y]", "", kEmoji};
  const std::string list = Tk::make_list(words);
  EXPECT_EQ(Tk::make_list({"Segoe UI", "10", "bold"}), "{Segoe UI} 10 bold");
  EXPECT_EQ(Tk::split_list(list), words);
  EXPECT_THROW((void)Tk::split_list("{unbalanced"), Error);
}

// Reading a variable, a command's result, a widget option and a C++ command's arguments must all
// return the exact bytes that were given, including the NUL.
TEST(Tk, TextWithEmojiAndNulRoundTripsThroughVariablesCommandsAndWidgets) {
  Tk tk;
  tk.set_var("v", kMixed);
  EXPECT_EQ(tk.get_var("v"), kMixed);
  EXPECT_EQ(tk.call({"set", "w", kMixed}), kMixed);
  EXPECT_EQ(tk.get_var("w"), kMixed);
  tk.call({"label", ".l", "-text", kMixed});
  EXPECT_EQ(tk.call({".l", "cget", "-text"}), kMixed);

  std::vector<std::string> seen;
  // The callback receives the words after the command name and returns its first argument as the
  // Tcl result.
  tk.create_command("echo", [&](const std::vector<std::string>& args) {
    seen = args;
    return args.at(0);
  });
  EXPECT_EQ(tk.call({"echo", kMixed, kEmoji}), kMixed);
  EXPECT_EQ(seen, (std::vector<std::string>{kMixed, kEmoji}));
  // Tcl itself sees one character for the emoji's pair of halves and keeps them together.
  EXPECT_EQ(tk.call({"string", "range", "x" + kEmoji + "y", "1", "end-1"}), kEmoji);
}

// Each word reaches Tcl as one argument with no substitution, so neither the brackets nor $y run,
// and y keeps its value through both a set and a widget option.
TEST(Tk, ArgumentWordsAreNeverRunAsScript) {
  Tk tk;
  tk.set_var("y", "secret");
  const std::string hostile = "[set y pwned] $y {unbalanced \\";
  EXPECT_EQ(tk.call({"set", "x", hostile}), hostile);
  EXPECT_EQ(tk.get_var("y"), "secret");
  tk.call({"label", ".l", "-text", hostile});
  EXPECT_EQ(tk.call({".l", "cget", "-text"}), hostile);
  EXPECT_EQ(tk.get_var("y"), "secret");
}

// Tcl's own error text is carried in the Error; get_bool rejects a value that is not a Tcl
// boolean, while var_exists answers false without throwing.
TEST(Tk, FailingCommandThrowsWithTclsText) {
  Tk tk;
  EXPECT_THAT([&] { tk.call({"no_such_command", "x"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("invalid command name \"no_such_command\"")));
  EXPECT_THAT([&] { (void)tk.get_var("missing"); }, ::testing::ThrowsMessage<Error>(HasSubstr("no such variable")));
  tk.set_var("text", "maybe");
  EXPECT_THROW((void)tk.get_bool("text"), Error);
  EXPECT_FALSE(tk.var_exists("missing"));
}

// set_bool writes "1"; invoking the checkbutton turns it to "0", and get_bool also takes Tcl words
// such as "true".
TEST(Tk, FlagVariablesUseTheValuesOfCheckButtons) {
  Tk tk;
  tk.set_bool("flag", true);
  tk.call({"checkbutton", ".c", "-variable", "flag"});
  EXPECT_EQ(tk.get_var("flag"), "1");
  tk.call({".c", "invoke"});
  EXPECT_FALSE(tk.get_bool("flag"));
  EXPECT_EQ(tk.get_var("flag"), "0");
  tk.set_var("flag", "true");
  EXPECT_TRUE(tk.get_bool("flag"));
}

// The C++ message reaches the caller unchanged, brackets and $ included; a thrown value that is
// not an exception object becomes "unknown C++ exception", and Tcl's catch sees the failure as
// error code 1.
TEST(Tk, CppExceptionInACommandBecomesATclErrorThatTheCallerGets) {
  Tk tk;
  tk.create_command("boom", [](const std::vector<std::string>&) -> std::string {
    throw Error("the exchange said [no] $way");
  });
  EXPECT_THAT([&] { tk.call({"boom"}); },
              ::testing::ThrowsMessage<Error>(::testing::StrEq("the exchange said [no] $way")));
  tk.create_command("odd", [](const std::vector<std::string>&) -> std::string { throw 42; });
  EXPECT_THAT([&] { tk.call({"odd"}); }, ::testing::ThrowsMessage<Error>(HasSubstr("unknown C++ exception")));
  // Tcl can catch it like any Tcl error.
  EXPECT_EQ(tk.call({"catch", "boom"}), "1");
}

// One failure comes from a button command run through Tcl, the other from a timer; both must reach
// the sink while the 5 ms timer still runs. The loop is capped at 200 events so that a missing
// report fails instead of hanging.
TEST(Tk, ErrorInAnEventHandlerIsReportedWithItsTraceAndTheLoopGoesOn) {
  Tk tk;
  std::vector<std::string> reports;
  tk.set_error_sink([&](const std::string& r) { reports.push_back(r); });
  // Without a name, create_command returns a generated command name that can be used as a widget's
  // -command.
  const std::string cmd = tk.create_command([] { throw std::runtime_error("refresh step failed"); });
  tk.call({"button", ".b", "-command", cmd});
  tk.call({"after", "0", ".b", "invoke"});
  bool later_ran = false;
  tk.after(std::chrono::milliseconds(1), [&] { throw Error("timer failed"); });
  tk.after(std::chrono::milliseconds(5), [&] { later_ran = true; });
  for (int i = 0; i < 200 && (reports.size() < 2 || !later_ran); ++i) tk.do_one_event(true);
  ASSERT_EQ(reports.size(), 2u);
  // The button's failure passes through Tcl, so its report also carries Tcl's "while executing"
  // trace.
  EXPECT_THAT(reports[0], HasSubstr("Exception in Tk callback\nrefresh step failed"));
  EXPECT_THAT(reports[0], HasSubstr("while executing"));
  EXPECT_THAT(reports[1], HasSubstr("timer failed"));
  EXPECT_TRUE(later_ran);
}

// With no error sink set, the report goes to standard error; non-blocking events plus update drain
// the timer before the capture ends.
TEST(Tk, BackgroundErrorsGoToStandardErrorByDefault) {
  Tk tk;
  ::testing::internal::CaptureStderr();
  tk.after(std::chrono::milliseconds(0), [] { throw Error("visible on stderr"); });
  for (int i = 0; i < 50; ++i) tk.do_one_event(false);
  tk.update();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Exception in Tk callback\nvisible on stderr"));
}

// The trace fires both for set_var and for text typed into an entry bound to the variable, and
// each time it reads the value already written.
TEST(Tk, WriteTracesSeeWritesFromCodeAndFromWidgets) {
  Tk tk;
  tk.set_var("field", "");
  std::vector<std::string> seen;
  tk.trace_writes("field", [&] { seen.push_back(tk.get_var("field")); });
  tk.set_var("field", "a");
  tk.call({"entry", ".e", "-textvariable", "field"});
  tk.call({".e", "insert", "end", "b"});
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "a");
  EXPECT_EQ(seen.back(), "ab");
}

// A throwing trace does not undo the write; its report is checked only after update().
TEST(Tk, ExceptionInATraceIsReportedAndTheWriteStands) {
  Tk tk;
  std::vector<std::string> reports;
  tk.set_error_sink([&](const std::string& r) { reports.push_back(r); });
  tk.trace_writes("field", [] { throw Error("trace failed"); });
  EXPECT_EQ(tk.call({"set", "field", "kept"}), "kept");
  EXPECT_EQ(tk.get_var("field"), "kept");
  tk.update();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr("trace failed"));
}

// Timers fire in order of delay rather than order of creation; pending_timers counts only timers
// that have not been cancelled, and a second cancel of the same id changes nothing.
TEST(Tk, TimersFireOnceInOrderAndCanBeCancelled) {
  Tk tk;
  std::vector<int> fired;
  tk.after(std::chrono::milliseconds(20), [&] { fired.push_back(2); });
  tk.after(std::chrono::milliseconds(1), [&] { fired.push_back(1); });
  const auto cancelled = tk.after(std::chrono::milliseconds(5), [&] { fired.push_back(99); });
  EXPECT_EQ(tk.pending_timers(), 3u);
  tk.cancel_after(cancelled);
  tk.cancel_after(cancelled);  // twice is harmless
  EXPECT_EQ(tk.pending_timers(), 2u);
  while (tk.pending_timers() > 0) tk.do_one_event(true);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

// All 100 posts are made and the worker joined before the loop runs, so the callbacks run later on
// the UI thread, where on_ui_thread() must be true.
TEST(Tk, PostFromAnotherThreadWakesTheUiThread) {
  Tk tk;
  std::atomic<bool> ran_on_ui{false};
  std::atomic<int> count{0};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) {
      tk.post([&] {
        ran_on_ui = tk.on_ui_thread();
        ++count;
      });
    }
  });
  worker.join();
  // do_one_event(true) sleeps until the posted event arrives; no timer is needed.
  while (count < 100) tk.do_one_event(true);
  EXPECT_TRUE(ran_on_ui);
  EXPECT_EQ(count, 100);
}

// Counts the entries of /proc/self/task, which on Linux has one entry for each thread of the
// process.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Creating Tk and running update() must not add a thread, and a loop blocked in do_one_event(true)
// must wake for a post made 50 ms later.
TEST(TkEventLoop, ASleepingLoopWakesForAPostAndWaitsOnItsOwnThread) {
  const std::size_t threads_before = threads_of_this_process();
  Tk tk;
  std::atomic<bool> ran{false};
  bool gave_up = false;
  // Only a safety net, so that a loop that never wakes fails instead of hanging.
  tk.after(std::chrono::seconds(30), [&] { gave_up = true; });
  tk.update();
  EXPECT_EQ(threads_of_this_process(), threads_before);  // no helper thread watches for the loop

  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is asleep by now
    tk.post([&] { ran = true; });
  });
  while (!ran && !gave_up) tk.do_one_event(true);
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(gave_up);
}

TEST(TkEventLoop, FileEventsComeWhenAPipeIsReadyAndStopOnceRemoved) {
  Tk tk;
  // "chan pipe" returns the read end followed by the write end.
  const auto ends = tk.call_list({"chan", "pipe"});
  ASSERT_EQ(ends.size(), 2u);
  const std::string& in = ends[0];
  const std::string& out = ends[1];
  // The read end is non-blocking, so gets in the handler returns an empty string instead of
  // stalling when no whole line is ready.
  tk.call({"chan", "configure", in, "-blocking", "0"});
  bool gave_up = false;
  tk.after(std::chrono::seconds(30), [&] { gave_up = true; });

  std::vector<std::string> lines;
  tk.create_command("::readable", [&](const std::vector<std::string>&) {
    const std::string line = tk.call({"gets", in});
    if (!line.empty()) lines.push_back(line);
    return std::string();
  });
  tk.call({"chan", "event", in, "readable", "::readable"});
  tk.update();
  EXPECT_TRUE(lines.empty());  // nothing written yet: no event
  tk.call({"puts", out, "first"});
  tk.call({"flush", out});
  while (lines.empty() && !gave_up) tk.do_one_event(true);
  EXPECT_EQ(lines, std::vector<std::string>{"first"});

  bool writable = false;
  // The handler clears its own writable event; otherwise an always-writable pipe would fire it
  // again on every turn of the loop.
  tk.create_command("::writable", [&](const std::vector<std::string>&) {
    writable = true;
    tk.call({"chan", "event", out, "writable", ""});
    return std::string();
  });
  tk.call({"chan", "event", out, "writable", "::writable"});
  while (!writable && !gave_up) tk.do_one_event(true);
  EXPECT_TRUE(writable);

  // Once the handler is removed, new data brings no event.
  tk.call({"chan", "event", in, "readable", ""});
  tk.call({"puts", out, "second"});
  tk.call({"flush", out});
  // Several update() calls give a stale handler a chance to fire; the line must still be there to
  // read directly.
  for (int i = 0; i < 5; ++i) tk.update();
  EXPECT_EQ(lines, std::vector<std::string>{"first"});
  EXPECT_EQ(tk.call({"gets", in}), "second");
  EXPECT_FALSE(gave_up);
  tk.call({"close", in});
  tk.call({"close", out});
}

// The instance is created under a distinct name so that winfo interps would show it if it had
// registered on the display; the send command must be absent as well.
TEST(Tk, SendIsGoneAndTheApplicationIsNotRegisteredOnTheDisplay) {
  Tk tk("korvex_send_probe");
  EXPECT_EQ(tk.call({"info", "commands", "send"}), "");
  const auto names = tk.call_list({"winfo", "interps"});
  for (const auto& n : names) EXPECT_THAT(n, ::testing::Not(HasSubstr("korvex_send_probe")));
}

TEST(Tk, MainLoopReturnsWhenTheMainWindowIsDestroyed) {
  Tk tk;
  // Destroying "." from a timer is what ends main_loop here, after which the main window no longer
  // exists.
  tk.after(std::chrono::milliseconds(10), [&] { tk.call({"destroy", "."}); });
  tk.main_loop();
  EXPECT_FALSE(tk.main_window_exists());
}

// Tk's own text about the missing display must appear in the Error; DISPLAY is put back only if it
// was set before.
TEST(Tk, NoDisplayIsAnErrorWithTksText) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  EXPECT_THAT([] { Tk tk; }, ::testing::ThrowsMessage<Error>(HasSubstr("no display name and no $DISPLAY")));
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(TkDeathTest, UseFromAnotherThreadAborts) {
  // The threadsafe style runs the death test in a fresh process, so the thread started inside it
  // does not share state with the parent test run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Tk tk;
        std::thread([&] { tk.call({"set", "x", "1"}); }).join();
      },
      "outside the UI thread");
}

}  // namespace
}  // namespace korvex
