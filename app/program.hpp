#pragma once
// The program's start block: make the window, route the close request, run the main
// loop, and the start-up failure path (fatal log, error box, exit status 1).

#include "app/real_parts.hpp"
#include "platform/tk.hpp"

#include <exception>
#include <string>

namespace korvex {

/// The fatal log's name, in the working folder.
inline constexpr const char* FATAL_LOG_FILE = "KorvexHelmsman_fatal.log";

/// Runs the program on the calling thread, which becomes the UI thread, and returns its
/// exit status: 0 once the window has been closed and the engine's pass in progress
/// has ended, 1 after a failure while the program starts and when another copy holds
/// the settings folder.
[[nodiscard]] int run_program(const ProgramConfig& config);

/// The whole program: first the process is made not dumpable (no core file, no
/// tracing by other processes of the user), then `run_program`, then
/// the process ends at once with its status, without waiting for any other worker
/// thread (the signal feed, a chart fetch). Called first thing in `main`.
[[noreturn]] void program_main(const ProgramConfig& config);

/// The trace of a start-up failure: the kind of the error and its message.
[[nodiscard]] std::string startup_trace(const std::exception& error);

/// The text of the start-up error box: "GUI startup error.", the fatal log's name and
/// the error's message, separated by empty lines.
[[nodiscard]] std::string startup_error_text(const std::string& message);

/// The text of the box that says another copy of the program is running: `message`
/// (which says so, and which folder it holds), then what the user can do.
[[nodiscard]] std::string already_running_text(const std::string& message);

/// The fatal report's text when a facility the window needs cannot be made available.
[[nodiscard]] std::string facilities_missing_text(const std::string& message);

/// The start-up failure path after `error`: the trace appended to the fatal log; the
/// toolkit's error box titled "Korvex Helmsman" (on `tk` when given and its window
/// still exists, else on a new interpreter), and when no box can be shown, the fatal
/// report of the same text; last the trace on standard error. Never throws.
void report_startup_failure(const std::exception& error, Tk* tk) noexcept;

/// When another copy of the program holds the settings folder: one error box titled
/// "Korvex Helmsman" with `already_running_text` (on a new interpreter, its own window
/// hidden; where no box can be shown, the system's box where there is one), then the
/// error's message alone on standard error. Writes no file. Never throws.
void report_already_running(const AlreadyRunning& error) noexcept;

}  // namespace korvex
