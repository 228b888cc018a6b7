#include "signal_poller/poller.hpp"

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/json_value.hpp"
#include "signal_poller/stamp.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <vector>

namespace korvex {

const char* const SITE_BASE_URL = KORVEX_SITE_BASE_URL_VALUE;

namespace {

constexpr std::chrono::milliseconds REQUEST_TIMEOUT{8'000};
// A signal is a small object; anything longer is not one and is not read whole.
constexpr std::size_t MAX_SIGNAL_ANSWER_BYTES = 1024U * 1024U;

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Everything the worker touches. The worker holds its own reference, so a poller
// destroyed while a request is under way leaves it a valid object to finish on.
struct SignalPoller::State {
  State(std::string base, LogCallback on_log, SignalCallback on_signal, double interval, double ttl,
        SignalSiteAccess access)
      : base_url(without_trailing_slashes(std::move(base))),
        _log(std::move(on_log)),
        _on_signal(std::move(on_signal)),
        poll_interval(interval),
        ttl_connected(ttl),
        clock(access.clock),
        ca_file(std::move(access.ca_file)) {}

  // Set once by the constructor.
  const std::string base_url;
  const LogCallback _log;
  const SignalCallback _on_signal;
  const double poll_interval;
  const double ttl_connected;
  Clock* const clock;
  const std::string ca_file;
  const std::vector<std::string> _endpoints{"/api/latest", "/.netlify/functions/latest"};

  // Shared with other threads.
  std::atomic<bool> _stop{false};
  std::atomic<double> _last_ok{0.0};  // wall-clock epoch seconds of the last good answer
  std::atomic<bool> running{false};   // a worker is inside _run
  mutable std::mutex _last_err_mutex;
  std::string _last_err;

  // The destructor closes this gate so that no callback runs after it returns.
  std::mutex callback_mutex;
  bool callbacks_open = true;

  // The worker's alone.
  std::optional<Json> _last_at;  // stamp of the last delivered item; none when it had none
  std::size_t _active_idx = 0;

  std::string _mk_url(const std::string& endpoint) const {
    if (endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0) return endpoint;
    return base_url + endpoint;
  }

  void _next_endpoint() { _active_idx = (_active_idx + 1) % std::max<std::size_t>(1, _endpoints.size()); }

  void set_last_err(std::string text) {
    std::lock_guard lock(_last_err_mutex);
    _last_err = std::move(text);
  }

  void emit_log(const std::string& line) {
    std::lock_guard lock(callback_mutex);
    if (callbacks_open && _log) _log(line);
  }

  void deliver(Json item) {
    std::lock_guard lock(callback_mutex);
    if (callbacks_open && _on_signal) _on_signal(std::move(item));
  }

  void _run() {
    emit_log("📡 SignalPoller ON — " + base_url);
    while (!_stop.load()) {
      try {
        poll_once();
      } catch (const std::exception& e) {
        handle_error(e.what());
      } catch (...) {
        handle_error("unknown error");
      }
      pause();
    }
  }

  void poll_once() {
    using namespace std::chrono;
    const std::int64_t poll_ms = duration_cast<milliseconds>(clock->now().time_since_epoch()).count();
    if (_endpoints.empty()) throw Error("no endpoint to poll");
    std::string url = _mk_url(_endpoints[_active_idx]);
    url += url.find('?') != std::string::npos ? "&nocache=" : "?nocache=";
    url += std::to_string(poll_ms);

    http::Request request;
    request.url = url;
    request.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
    request.timeout = REQUEST_TIMEOUT;
    request.max_body = MAX_SIGNAL_ANSWER_BYTES;
    request.ca_file = ca_file;
    const http::Response response = http::perform(request);
    if (response.status != 200) throw Error("http_" + std::to_string(response.status));
    Json data = parse_json(response.body);

    _last_ok.store(clock->epoch_seconds());
    set_last_err({});
    if (!data.is_object()) return;

    std::optional<Json> stamp = signal_stamp(data);
    if (stamp && _last_at && json_equal(*stamp, *_last_at)) return;
    _last_at = std::move(stamp);
    deliver(std::move(data));
  }

  void handle_error(const std::string& text) {
    set_last_err(text);
    _next_endpoint();
    using namespace std::chrono;
    const std::int64_t whole_seconds = duration_cast<seconds>(clock->now().time_since_epoch()).count();
    if (whole_seconds % 5 != 0) return;
    const std::string active = _endpoints.empty() ? "?" : _endpoints[_active_idx];
    emit_log("⚠️ SignalPoller ERR: " + text + " (switch -> " + active + ")");
  }

  void pause() {
    if (!(poll_interval > 0.0)) return;
    clock->sleep_for(std::chrono::microseconds(std::llround(poll_interval * 1e6)));
  }
};

SignalPoller::SignalPoller(std::string base_url, LogCallback on_log, SignalCallback on_signal, double poll_interval,
                           double ttl_connected, SignalSiteAccess access)
    : _state(std::make_shared<State>(std::move(base_url), std::move(on_log), std::move(on_signal), poll_interval,
                                     ttl_connected, std::move(access))) {}

SignalPoller::~SignalPoller() {
  _state->_stop.store(true);
  {
    // Waits for a callback under way, then shuts the gate for good.
    std::lock_guard gate(_state->callback_mutex);
    _state->callbacks_open = false;
  }
  std::lock_guard lock(_start_mutex);
  if (!_thr.joinable()) return;
  if (_state->running.load()) {
    _thr.detach();
  } else {
    _thr.join();  // ended already; only its exit remains
  }
}

void SignalPoller::start() {
  std::lock_guard lock(_start_mutex);
  if (_thr.joinable()) {
    if (_state->running.load()) return;
    _thr.join();
  }
  _state->running.store(true);
  _thr = std::thread([state = _state] {
    try {
      state->_run();
    } catch (const std::exception& e) {
      // Only a failing log callback gets here; the feed ends as a failed thread would.
      std::cerr << "SignalPoller worker ended: " << e.what() << '\n';
    } catch (...) {
      std::cerr << "SignalPoller worker ended: unknown error\n";
    }
    state->running.store(false);
  });
}

void SignalPoller::stop() { _state->_stop.store(true); }

void SignalPoller::join() {
  std::lock_guard lock(_start_mutex);
  if (_thr.joinable()) _thr.join();
}

bool SignalPoller::is_connected() const {
  return _state->clock->epoch_seconds() - _state->_last_ok.load() <= _state->ttl_connected;
}

std::string SignalPoller::last_error() const {
  std::lock_guard lock(_state->_last_err_mutex);
  return _state->_last_err;
}

std::string SignalPoller::_mk_url(const std::string& endpoint) const { return _state->_mk_url(endpoint); }

const std::string& SignalPoller::base_url() const { return _state->base_url; }
double SignalPoller::poll_interval() const { return _state->poll_interval; }
double SignalPoller::ttl_connected() const { return _state->ttl_connected; }

}  // namespace korvex
