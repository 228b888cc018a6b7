#include "platform/tcl_notifier.hpp"

#include <tcl.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

namespace korvex::tcl_notifier {
namespace {

struct FileHandler {
  int fd;
  int mask;        // what the handler waits for: TCL_READABLE, TCL_WRITABLE, TCL_EXCEPTION
  int ready_mask;  // what a wait found; while non-zero, an event for it is on Tcl's queue
  Tcl_FileProc* proc;
  ClientData data;
};

// The notifier of one thread that runs a Tcl event loop. Only that thread touches it,
// except `wake_fd`, which other threads write to.
struct Notifier {
  int wake_fd = -1;
  std::vector<FileHandler> handlers;
  std::vector<pollfd> fds;  // kept between waits to spare an allocation per wait
};

thread_local Notifier* t_notifier = nullptr;

struct FileEvent {
  Tcl_Event header;  // first, as Tcl requires
  int fd;
};

FileHandler* handler_of(Notifier& n, int fd) {
  const auto it = std::find_if(n.handlers.begin(), n.handlers.end(), [fd](const FileHandler& h) { return h.fd == fd; });
  return it == n.handlers.end() ? nullptr : &*it;
}

Notifier& this_threads_notifier() {
  // Tcl makes the notifier of a thread before that thread can watch a file or wait.
  if (t_notifier == nullptr) Tcl_Panic("korvex notifier: used on a thread that Tcl has not set up");
  return *t_notifier;
}

int file_event_proc(Tcl_Event* event, int flags) {
  if ((flags & TCL_FILE_EVENTS) == 0) return 0;  // not now: the event stays queued
  if (t_notifier == nullptr) return 1;
  FileHandler* h = handler_of(*t_notifier, reinterpret_cast<FileEvent*>(event)->fd);
  if (h == nullptr) return 1;  // the handler went after the event was queued
  const int mask = h->ready_mask & h->mask;
  h->ready_mask = 0;
  if (mask == 0) return 1;
  // The handler may add or delete handlers, so `h` is not used after the call starts.
  Tcl_FileProc* proc = h->proc;
  ClientData data = h->data;
  proc(data, mask);
  return 1;
}

// Every wait is given its time-out directly, so there is no timer to keep.
void set_timer(const Tcl_Time*) {}

void service_mode_hook(int) {}

ClientData init_notifier() {
  auto* n = new Notifier;
  n->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (n->wake_fd < 0) Tcl_Panic("korvex notifier: eventfd failed");
  t_notifier = n;
  return n;
}

// Tcl calls this and `alert_notifier` under the same lock, so no alert can reach a
// notifier being removed.
void finalize_notifier(ClientData data) {
  auto* n = static_cast<Notifier*>(data);
  if (n == nullptr) return;
  if (t_notifier == n) t_notifier = nullptr;
  ::close(n->wake_fd);
  delete n;
}

// Any thread: wakes the notifier's thread from its wait, or makes its next wait return
// at once.
void alert_notifier(ClientData data) {
  auto* n = static_cast<Notifier*>(data);
  if (n == nullptr) return;
  const std::uint64_t one = 1;
  // EAGAIN means the counter is far from zero already: the thread wakes anyway.
  while (::write(n->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void create_file_handler(int fd, int mask, Tcl_FileProc* proc, ClientData data) {
  Notifier& n = this_threads_notifier();
  if (FileHandler* h = handler_of(n, fd)) {
    h->mask = mask;
    h->proc = proc;
    h->data = data;
    return;
  }
  n.handlers.push_back(FileHandler{fd, mask, 0, proc, data});
}

void delete_file_handler(int fd) {
  // Late in a thread's end the notifier may be gone already, and its handlers with it.
  if (t_notifier == nullptr) return;
  std::erase_if(t_notifier->handlers, [fd](const FileHandler& h) { return h.fd == fd; });
}

short poll_events_of(int mask) {
  short events = 0;
  if (mask & TCL_READABLE) events |= POLLIN;
  if (mask & TCL_WRITABLE) events |= POLLOUT;
  if (mask & TCL_EXCEPTION) events |= POLLPRI;
  return events;
}

// What select would have reported for the descriptor. A descriptor that is no longer
// open is reported as everything its handler waits for, so that the handler finds out
// (by its read or write failing) instead of the loop waking for it again and again.
int tcl_mask_of(short revents, int wanted) {
  if (revents & POLLNVAL) return wanted;
  int mask = 0;
  if (revents & (POLLIN | POLLHUP | POLLERR)) mask |= TCL_READABLE;
  if (revents & (POLLOUT | POLLHUP | POLLERR)) mask |= TCL_WRITABLE;
  if (revents & POLLPRI) mask |= TCL_EXCEPTION;
  return mask & wanted;
}

// Waits until a watched file is ready, another thread alerts this one, or the time-out
// (none: no limit) has passed; queues one event per ready file. 0, or -1 when the wait
// itself failed.
int wait_for_event(const Tcl_Time* time) {
  Notifier& n = this_threads_notifier();
  timespec timeout{};
  const timespec* timeout_ptr = nullptr;
  if (time != nullptr) {
    const long usec = std::clamp<long>(time->usec, 0, 999'999);
    timeout.tv_sec = time->sec < 0 ? 0 : time->sec;
    timeout.tv_nsec = usec * 1000L;
    timeout_ptr = &timeout;
  }

  n.fds.clear();
  n.fds.push_back(pollfd{n.wake_fd, POLLIN, 0});
  for (const FileHandler& h : n.handlers) n.fds.push_back(pollfd{h.fd, poll_events_of(h.mask), 0});
  const int found = ::ppoll(n.fds.data(), n.fds.size(), timeout_ptr, nullptr);
  if (found < 0) return errno == EINTR ? 0 : -1;
  if (found == 0) return 0;

  if (n.fds[0].revents != 0) {
    std::uint64_t alerts = 0;
    (void)!::read(n.wake_fd, &alerts, sizeof alerts);
  }
  // The handlers are the ones polled: nothing changes them between the poll and here.
  for (std::size_t i = 1; i < n.fds.size(); ++i) {
    FileHandler& h = n.handlers[i - 1];
    const int mask = tcl_mask_of(n.fds[i].revents, h.mask);
    if (mask == 0) continue;
    if (h.ready_mask == 0) {
      auto* event = reinterpret_cast<FileEvent*>(Tcl_Alloc(sizeof(FileEvent)));
      event->header.proc = file_event_proc;
      event->header.nextPtr = nullptr;
      event->fd = h.fd;
      Tcl_QueueEvent(&event->header, TCL_QUEUE_TAIL);
    }
    h.ready_mask = mask;
  }
  return 0;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    Tcl_NotifierProcs procs{};
    procs.setTimerProc = set_timer;
    procs.waitForEventProc = wait_for_event;
    procs.createFileHandlerProc = create_file_handler;
    procs.deleteFileHandlerProc = delete_file_handler;
    procs.initNotifierProc = init_notifier;
    procs.finalizeNotifierProc = finalize_notifier;
    procs.alertNotifierProc = alert_notifier;
    procs.serviceModeHookProc = service_mode_hook;
    Tcl_SetNotifier(&procs);
  });
}

}  // namespace korvex::tcl_notifier
