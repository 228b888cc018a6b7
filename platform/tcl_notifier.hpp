#pragma once
// The event-loop waiting of Tcl, done on the waiting thread itself.
//
// Tcl's own notifier in a threaded build runs a helper thread that watches the files
// (the X connection) and hands every wait of the event loop over to it and back: each
// timer of an idle window costs several thread switches. This notifier waits with one
// ppoll on the thread that runs the loop, over the watched files and an eventfd that
// other threads write to wake it (Tcl_ThreadAlert), so an idle loop wakes once per timer.

namespace korvex::tcl_notifier {

/// Makes Tcl use this notifier in every thread. Must run before Tcl is first used in
/// the process (before Tcl_FindExecutable); later calls do nothing.
void install();

}  // namespace korvex::tcl_notifier
