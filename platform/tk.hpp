#pragma once
// A thin C++ layer over one Tcl interpreter with Tk. No Tcl or Tk type leaks out of
// this header.
//
// Rules that hold for every call:
// - the interpreter lives on the thread that made it (the UI thread); every member but
//   `post` aborts the process when called from another thread, since Tcl state used
//   from two threads is corrupted silently;
// - commands are run from argument words (Tcl_EvalObjv), never from a script made by
//   pasting text together, so "[", "$" and "{" in a value are just characters;
// - strings cross the boundary as UTF-8 and are converted explicitly to and from Tcl's
//   internal form (see `tcl_text`);
// - a C++ callback never lets an exception into a Tcl frame: it becomes a Tcl error,
//   which Tk reports through the background-error handler (a line and the trace on
//   standard error) when no caller is there to receive it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

/// UTF-8 and Tcl's internal string form. Tcl 8.6 keeps U+0000 as the two bytes C0 80 and
/// every character above U+FFFF as a UTF-16 surrogate pair, each half written as a
/// three-byte sequence.
namespace tcl_text {

/// UTF-8 to Tcl's internal form. A byte that does not start a valid UTF-8 sequence (and
/// an encoded surrogate) becomes U+FFFD.
[[nodiscard]] std::string to_tcl(std::string_view utf8);

/// Tcl's internal form to UTF-8: C0 80 becomes U+0000, a surrogate pair becomes the one
/// four-byte character, and a lone surrogate or any other invalid byte becomes U+FFFD.
/// Four-byte sequences that Tcl sometimes keeps as they were given pass unchanged.
[[nodiscard]] std::string from_tcl(std::string_view tcl);

}  // namespace tcl_text

class Tk {
 public:
  /// Where background errors are reported; the default writes to standard error.
  using ErrorSink = std::function<void(const std::string& report)>;
  /// A command implemented in C++: gets the words after the command name, returns the
  /// command's result. Any exception becomes a Tcl error with its text.
  using CommandFn = std::function<std::string(const std::vector<std::string>& args)>;
  using TimerId = std::uint64_t;

  /// Makes the interpreter and Tk's main window "." on the calling thread, which becomes
  /// the UI thread. `app_name` names the application to the window system. Tk's `send`
  /// command is removed at once, which also takes the application off the display's
  /// registry, so that no other program on the display can run commands in it.
  /// Throws korvex::Error with Tk's own text when Tcl or Tk cannot start (for example
  /// "no display name and no $DISPLAY environment variable").
  explicit Tk(std::string_view app_name = "korvex_helmsman");
  /// Destroys the main window if it still exists, cancels pending timers and deletes the
  /// interpreter. UI thread only.
  ~Tk();
  Tk(const Tk&) = delete;
  Tk& operator=(const Tk&) = delete;

  /// Runs one command made of the given words and returns its result.
  /// Throws korvex::Error with Tcl's error text when the command fails.
  std::string call(std::initializer_list<std::string_view> words);
  std::string call(const std::vector<std::string>& words);
  /// The same, with the result split as a Tcl list.
  [[nodiscard]] std::vector<std::string> call_list(std::initializer_list<std::string_view> words);
  [[nodiscard]] std::vector<std::string> call_list(const std::vector<std::string>& words);

  /// A Tcl list of the given elements, quoted as Tcl needs (for option values such as a
  /// font description {Segoe UI} 10 bold). Needs no interpreter; any thread.
  [[nodiscard]] static std::string make_list(const std::vector<std::string>& elements);
  /// The path of the child `name` of the widget `parent` (".a" for "." and "a", ".a.b"
  /// for ".a" and "b").
  [[nodiscard]] static std::string child_path(std::string_view parent, std::string_view name);
  /// The elements of a Tcl list. Throws korvex::Error when `list` is not a valid list.
  [[nodiscard]] static std::vector<std::string> split_list(std::string_view list);

  /// Global variables. `set_var` throws korvex::Error when the write fails (for
  /// example when a trace refuses it); `get_var` throws when the variable does not exist.
  void set_var(std::string_view name, std::string_view value);
  [[nodiscard]] std::string get_var(std::string_view name);
  void set_bool(std::string_view name, bool value);
  /// The variable read as a Tcl boolean ("1", "0", "true", "no", ...); throws
  /// korvex::Error when it does not exist or holds no boolean.
  [[nodiscard]] bool get_bool(std::string_view name);
  [[nodiscard]] bool var_exists(std::string_view name);
  /// Calls `fn` after every write of the global variable `name` (also writes by widgets).
  /// An exception from `fn` is reported as a background error; the write stands.
  void trace_writes(std::string_view name, std::function<void()> fn);

  /// Registers `fn` as the Tcl command `name` (replacing any command of that name).
  void create_command(std::string_view name, CommandFn fn);
  /// Registers `fn` under a new unique name in the ::korvex namespace and returns the
  /// name, for widget options such as -command.
  std::string create_command(std::function<void()> fn);
  /// Removes the command `name`; does nothing when there is none.
  void delete_command(std::string_view name);

  /// Runs `fn` once on the UI thread after `delay` (Tcl's timer; it fires only while
  /// events are processed). An exception from `fn` is reported as a background error.
  TimerId after(std::chrono::milliseconds delay, std::function<void()> fn);
  /// Cancels a timer that has not fired; does nothing for one that has.
  void cancel_after(TimerId id);
  /// Timers set with `after` that have neither fired nor been cancelled.
  [[nodiscard]] std::size_t pending_timers() const;

  /// Thread-safe: runs `fn` on the UI thread at its next turn of the event loop and wakes
  /// the loop if it sleeps. Dropped when this object is gone by then. An exception from
  /// `fn` is reported as a background error.
  void post(std::function<void()> fn);

  /// Runs the event loop until the main window "." has been destroyed.
  void main_loop();
  /// Handles one event (waiting for one when `wait`); returns whether one was handled.
  bool do_one_event(bool wait);
  /// Handles every pending event, idle tasks included, without waiting.
  void update();
  /// Whether the main window "." still exists.
  [[nodiscard]] bool main_window_exists() const;

  /// Replaces where background errors are reported (tests read them here).
  void set_error_sink(ErrorSink sink);

  [[nodiscard]] bool on_ui_thread() const;

  struct Impl;  ///< opaque: defined in tk.cpp only

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace korvex
