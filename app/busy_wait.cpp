#include "app/busy_wait.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace korvex {
namespace {

/// The main window made busy for as long as this object lives. Best effort: a step
/// that fails (the window already gone) leaves the window as it is, and the wait goes on.
class BusyWindow {
 public:
  explicit BusyWindow(Tk& tk) : _tk(tk) {
    try {
      _focus = _tk.call({"focus", "-lastfor", "."});
      _tk.call({"tk", "busy", "hold", ".", "-cursor", "watch"});
      _held = true;
      // The busy window stops the pointer; keys still go to the focus window. So the
      // busy window takes the focus and drops every key, Tab included, which would
      // otherwise move the focus on to a field below it.
      for (const auto& child : _tk.call_list({"winfo", "children", "."})) {
        if (_tk.call({"winfo", "class", child}) == "Busy") _busy = child;
      }
      if (!_busy.empty()) {
        _tk.call({"bind", _busy, "<KeyPress>", "break"});
        _tk.call({"focus", _busy});
      }
      // The close request waits for the work, which may still use what the window owns.
      _close_command = _tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
      _hold_close = _tk.create_command([this] { _close_requested = true; });
      _tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", _hold_close});
    } catch (const std::exception&) {
    }
  }

  ~BusyWindow() {
    try {
      if (!_hold_close.empty()) {
        _tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", _close_command});
        _tk.delete_command(_hold_close);
      }
      if (_held) _tk.call({"tk", "busy", "forget", "."});  // also destroys the busy window
      if (!_focus.empty() && _tk.call({"winfo", "exists", _focus}) == "1") _tk.call({"focus", _focus});
    } catch (const std::exception&) {
    }
    if (!_close_requested) return;
    try {
      // After the handler that waited has ended, as if the request came only now.
      _tk.post([&tk = _tk, command = _close_command] {
        if (command.empty()) {
          tk.call({"destroy", "."});  // Tk's own answer when no command is set
        } else {
          tk.call({"uplevel", "#0", command});
        }
      });
    } catch (const std::exception&) {
    }
  }

  BusyWindow(const BusyWindow&) = delete;
  BusyWindow& operator=(const BusyWindow&) = delete;

 private:
  Tk& _tk;
  bool _held = false;
  std::string _busy;
  std::string _focus;
  std::string _close_command;
  std::string _hold_close;
  bool _close_requested = false;
};

struct Outcome {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  std::exception_ptr error;  // guarded by mutex
};

}  // namespace

void run_while_busy(Tk& tk, const std::function<void()>& work, std::chrono::milliseconds grace) {
  Outcome outcome;
  std::thread worker([&outcome, &work, &tk] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(outcome.mutex);
      outcome.error = error;
      outcome.done = true;
    }
    outcome.ended.notify_all();
    try {
      tk.post([] {});  // wakes the UI thread if it sleeps in the event loop
    } catch (...) {
    }
  });
  // The worker uses `outcome`, `work` and `tk`: it ends before this frame does, also
  // when the event loop below throws.
  struct Join {
    std::thread& thread;
    ~Join() {
      if (thread.joinable()) thread.join();
    }
  } join{worker};

  const auto done = [&outcome] {
    std::lock_guard lock(outcome.mutex);
    return outcome.done;
  };
  {
    std::unique_lock lock(outcome.mutex);
    outcome.ended.wait_for(lock, grace, [&outcome] { return outcome.done; });
  }
  if (!done()) {
    BusyWindow busy(tk);
    while (!done()) tk.do_one_event(true);
  }
  worker.join();
  if (outcome.error) std::rethrow_exception(outcome.error);
}

}  // namespace korvex
