#include "app/program.hpp"

#include "app/action_log.hpp"
#include "app/constants.hpp"
#include "platform/http.hpp"
#include "platform/system_error_box.hpp"

#include <cxxabi.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

namespace korvex {
namespace {

std::string type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                         &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

void write_stderr(const std::string& text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Appends `text` to the fatal log with one write; any failure is ignored.
void append_fatal_log(const std::string& text) noexcept {
  std::FILE* f = std::fopen(FATAL_LOG_FILE, "ab");
  if (f == nullptr) return;
  (void)std::fwrite(text.data(), 1, text.size(), f);
  (void)std::fclose(f);
}

void show_box(Tk& tk, const std::string& text) {
  tk.call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", APP_NAME, "-message", text});
}

/// The toolkit's error box titled "Korvex Helmsman", on `tk` when given and its window
/// still exists, else on a new interpreter whose own window stays hidden. False when
/// no box can be shown.
bool show_startup_box(Tk* tk, const std::string& text) noexcept {
  try {
    if (tk != nullptr && tk->main_window_exists()) {
      show_box(*tk, text);
    } else {
      Tk own("korvex_helmsman");
      own.call({"wm", "withdraw", "."});
      show_box(own, text);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string startup_trace(const std::exception& error) { return type_name(error) + ": " + error.what(); }

std::string startup_error_text(const std::string& message) {
  return std::string("GUI startup error.\n\nSee ") + FATAL_LOG_FILE + "\n\n" + message;
}

std::string already_running_text(const std::string& message) {
  return message +
         "\n\nOnly one copy may run at a time. Use the window that is open; it may be minimised or on another "
         "desktop.";
}

std::string facilities_missing_text(const std::string& message) {
  return "The GUI toolkit (Tcl/Tk 8.6) or a facility loaded with it is not available, or loading it failed."
         "\n\nDetails: " +
         message +
         "\n\nInstall a runtime that includes the GUI toolkit, for example on Debian: "
         "apt-get install libtk8.6 libcurl4";
}

void report_startup_failure(const std::exception& error, Tk* tk) noexcept {
  std::string trace;
  std::string text;
  try {
    trace = startup_trace(error);
    text = startup_error_text(error.what());
  } catch (...) {
    trace = "start-up failure";
    text = "GUI startup error.";
  }
  append_fatal_log(trace + "\n");
  if (!show_startup_box(tk, text)) _fatal(text);
  write_stderr(trace + "\n");
}

void report_already_running(const AlreadyRunning& error) noexcept {
  // The terminal gets the message as the user should read it: no failure, so no trace.
  std::string line;
  std::string text;
  try {
    line = error.what();
    text = already_running_text(line);
  } catch (...) {
    line = text = "Korvex Helmsman is already running.";
  }
  if (!show_startup_box(nullptr, text)) show_system_error_box(APP_NAME, text);
  write_stderr(line + "\n");
}

int run_program(const ProgramConfig& config) {
  // The facilities every thread relies on, before any thread starts.
  try {
    http::global_init();
  } catch (const std::exception& e) {
    _fatal(facilities_missing_text(e.what()));
    write_stderr(startup_trace(e) + "\n");
    return 1;
  }

  std::unique_ptr<App> app;
  const auto fail = [&app](const std::exception& error) {
    report_startup_failure(error, app ? &app->tk() : nullptr);
    // Nothing made so far is undone: the process ends with the workers as they are.
    (void)app.release();
    return 1;
  };
  try {
    app = std::make_unique<App>(real_parts(config), program_options(config));
    Tk& tk = app->tk();
    App* window = app.get();
    tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", tk.create_command([window] { window->on_close(); })});
    tk.main_loop();
  } catch (const AlreadyRunning& e) {
    // No failure of this copy: the box says so, and the fatal log, which belongs to
    // failures, stays as it is, like everything else of the running copy's.
    report_already_running(e);
    return 1;
  } catch (const std::exception& e) {
    return fail(e);
  } catch (...) {
    return fail(std::runtime_error("unknown failure"));
  }
  // The window is gone. The engine's pass in progress ends before the process does, so
  // that no trade is cut between its opening order and its protective orders.
  app.reset();
  return 0;
}

void program_main(const ProgramConfig& config) {
  // The process will hold the API secret and the mail password: no core file of it,
  // and no other process of the user may trace it.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const int status = run_program(config);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace korvex
