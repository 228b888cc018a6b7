#pragma once
// The signal feed: a background poller of the signal site's latest-signal endpoint.
//
// The worker asks the site once per cycle, hands every newly stamped item once to
// `on_signal` and remembers when the last good answer (status 200, a JSON body)
// came, which is what `is_connected` reports on. After each failed poll it moves to
// the other endpoint. Poll errors never leave the worker: they are kept in
// `last_error` and logged at most in whole seconds divisible by five.

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/log_callback.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvex {

/// The signal site's origin, fixed at build time: "https://" and a host, no path,
/// no trailing "/".
extern const char* const SITE_BASE_URL;

/// Receives one signal item: the whole JSON object decoded from a good answer,
/// members in the order of the text.
using SignalCallback = std::function<void(Json)>;

/// Where the feed's time and trust come from. Only tests change the defaults.
struct SignalSiteAccess {
  /// Wall clock and pauses; must outlive the worker thread.
  Clock* clock = &system_clock();
  /// Trusted CA bundle; empty: the system's.
  std::string ca_file;
};

class SignalPoller {
 public:
  /// `base_url` loses every trailing "/". Starts no thread, sends and logs nothing.
  SignalPoller(std::string base_url, LogCallback on_log, SignalCallback on_signal, double poll_interval = 1.2,
               double ttl_connected = 5.0, SignalSiteAccess access = {});
  /// Sets the stop flag and returns without waiting for the worker, which is left
  /// to end on its own (it never keeps the process alive). Once this returns neither
  /// callback is called again, so their targets may be destroyed right after.
  ~SignalPoller();
  SignalPoller(const SignalPoller&) = delete;
  SignalPoller& operator=(const SignalPoller&) = delete;

  /// Starts the worker thread unless one is still running. The worker logs
  /// "📡 SignalPoller ON — <base_url>", then polls until the stop flag is set.
  /// After `stop` the flag stays set: a new worker logs its start line and ends.
  void start();
  /// Sets the stop flag and returns at once; the worker ends after the cycle under
  /// way (an answer that arrives meanwhile may still be delivered).
  void stop();
  /// Waits until the worker has ended; returns at once when none was started. Call
  /// only after `stop` (tests; the program never waits for the feed).
  void join();

  /// True while the last good answer is at most `ttl_connected` seconds old (equal
  /// counts). Lock-free; any thread, any time.
  [[nodiscard]] bool is_connected() const;
  /// Text of the last poll error; empty when none or after a good answer.
  [[nodiscard]] std::string last_error() const;
  /// `endpoint` itself when it begins with "http://" or "https://", else
  /// `base_url` followed by `endpoint`.
  [[nodiscard]] std::string _mk_url(const std::string& endpoint) const;

  [[nodiscard]] const std::string& base_url() const;
  [[nodiscard]] double poll_interval() const;
  [[nodiscard]] double ttl_connected() const;

 private:
  struct State;  // shared with the worker thread, which may outlive this object
  std::shared_ptr<State> _state;
  std::mutex _start_mutex;  // start, join and the destructor
  std::thread _thr;
};

}  // namespace korvex
