#pragma once
// What the window needs of the settings store, the signal feed and the trading engine,
// as small interfaces, so that the window can run with the real parts or with fakes.
// All three are used from the UI thread only, except where a method says otherwise.

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/keyring.hpp"
#include "platform/log_callback.hpp"
#include "platform/queue.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

/// One signal item as the signal site sent it (a JSON object).
using SignalPayload = Json;
using SignalQueue = SyncQueue<SignalPayload>;

/// Another copy of the program holds the settings folder: making the settings store
/// fails with this before anything in the folder is read or written, and the program
/// ends without touching the settings file or the action log.
class AlreadyRunning : public Error {
 public:
  using Error::Error;
};

class SettingsStorePort {
 public:
  virtual ~SettingsStorePort() = default;
  /// The stored record; an empty object when there is none. What the user must know
  /// of the load (a settings file that could not be read, a secret that the credential
  /// store did not give, and why) goes to `log`.
  [[nodiscard]] virtual Json load(const LogCallback& log) = 0;
  /// Writes the whole record; throws korvex::Error when it cannot. Returns the secrets
  /// that the credential store did not take (neither stored nor removed), with why.
  /// What the user must know of the save (where an unreadable settings file was kept,
  /// or why it could not be and the save failed) goes to `log`.
  /// May wait minutes on the credential store (an unlock prompt); runs on a worker
  /// thread while the UI thread waits, and calls `log` on that thread.
  virtual std::vector<SecretNotSaved> save(const Json& settings, const LogCallback& log) = 0;
};

class SignalFeedPort {
 public:
  virtual ~SignalFeedPort() = default;
  /// Starts polling on a thread of its own.
  virtual void start() = 0;
  /// Sets the stop flag and returns at once.
  virtual void stop() = 0;
  /// Whether the site's last good answer is recent enough; safe from any thread.
  [[nodiscard]] virtual bool is_connected() = 0;
};

class TradingEnginePort {
 public:
  virtual ~TradingEnginePort() = default;
  /// Starts the engine's loop on a thread of its own, disarmed.
  virtual void start() = 0;
  /// Sets the stop flag and returns at once.
  virtual void stop() = 0;
  /// Arms (true) or disarms (false) trading.
  virtual void enable_trading(bool enabled) = 0;
  /// A copy of the engine's state record for the window.
  [[nodiscard]] virtual Json get_ui_state() = 0;
};

/// What the window hands to the signal feed it makes.
struct FeedHooks {
  LogCallback on_log;
  /// Called on the feed's thread with each new signal; never fails, never waits.
  std::function<void(const Json& payload)> on_signal;
};

/// What the window hands to the trading engine it makes.
struct EngineHooks {
  /// A new Settings record with the values now in the form; called on the engine's
  /// thread; throws korvex::Error when the form cannot be read.
  std::function<Json()> settings_getter;
  LogCallback log_cb;
  SignalQueue* signal_queue = nullptr;
  /// Whether the signal site is connected; called on the engine's thread.
  std::function<bool()> site_connected_getter;
};

/// How the window makes its parts. An empty factory leaves that part out (tests of the
/// window alone).
struct AppParts {
  /// Throws AlreadyRunning when another copy of the program holds the settings folder.
  std::function<std::unique_ptr<SettingsStorePort>()> make_store;
  std::function<std::unique_ptr<SignalFeedPort>(FeedHooks hooks)> make_feed;
  std::function<std::unique_ptr<TradingEnginePort>(EngineHooks hooks)> make_engine;
};

}  // namespace korvex
