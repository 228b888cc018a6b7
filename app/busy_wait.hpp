#pragma once
// Work that may hold the UI thread up for long runs on a thread of its own while the
// window stays alive but busy. Saving the settings needs this: the credential store may
// wait minutes for a person to answer an unlock or new-keyring prompt.

#include "platform/tk.hpp"

#include <chrono>
#include <functional>

namespace korvex {

/// How long a wait goes unmarked: work that ends within it leaves the window as it was,
/// without a flash of the busy cursor.
inline constexpr std::chrono::milliseconds BUSY_GRACE{100};

/// Runs `work` on a thread of its own and returns once it has returned, rethrowing what
/// it threw. Call it on the UI thread; `work` must not touch Tcl.
///
/// Meanwhile the UI thread keeps handling events: the window repaints and its timers
/// (the periodic refresh) run. Once `grace` has passed, the main window "." and all in
/// it show the busy cursor and take no pointer or key input, and the window manager's
/// close request is held back; when the work has ended the window takes input again,
/// the focus returns where it was, and a close request that came meanwhile is carried
/// out at the next turn of the event loop.
void run_while_busy(Tk& tk, const std::function<void()>& work, std::chrono::milliseconds grace = BUSY_GRACE);

}  // namespace korvex
