#pragma once
// The desktop's credential store (the Secret Service, through libsecret): one secret
// text per (service, key) pair in the default collection. No libsecret or GLib type
// leaks out of this header.
//
// The store is reached over the session bus named by the environment
// (DBUS_SESSION_BUS_ADDRESS); without one, every call fails. Every call is bounded: it
// talks to the store on a private main context and gives up when the store has not
// answered within the time-out, also while it waits on an unlock prompt that nobody
// answers. Calls may come from any thread; each one makes its own proxy of the
// service and shares no state with other calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

struct KeyringOptions {
  /// Longest wait for one call, unlock prompt included: long enough for a person to
  /// answer an unlock or new-keyring prompt.
  std::chrono::milliseconds timeout{120'000};
};

/// How a call ended. Failed covers an unreachable session bus or service, a refusal
/// and an unlock prompt that was dismissed or could not be shown (an entry that stays
/// locked is never taken for a missing one).
enum class KeyringStatus { Ok, Failed, TimedOut };

struct KeyringReply {
  KeyringStatus status = KeyringStatus::Failed;
  /// `lookup` only: the entry's text, when there is an entry (status Ok).
  std::optional<std::string> value;
  /// Why the call failed; empty when it did not. Never holds a secret.
  std::string error;

  [[nodiscard]] bool ok() const { return status == KeyringStatus::Ok; }
};

/// A secret that a save left as it was in the credential store (neither stored nor
/// removed), and why. Never holds the secret itself.
struct SecretNotSaved {
  std::string key;
  std::string reason;

  bool operator==(const SecretNotSaved&) const = default;
};

class Keyring {
 public:
  explicit Keyring(KeyringOptions options = {});

  /// Looks up the entry for (`service`, `key`). No entry gives status Ok without a
  /// value; an entry whose content is not valid UTF-8 text counts as no entry; an entry
  /// that stays locked gives Failed.
  [[nodiscard]] KeyringReply lookup(std::string_view service, std::string_view key) const;

  /// Stores `value` under (`service`, `key`) in the default collection, replacing an
  /// earlier entry; `label` is what the desktop's keyring manager shows.
  KeyringReply store(std::string_view service, std::string_view key, std::string_view value,
                     std::string_view label) const;

  /// Removes the entry for (`service`, `key`); no entry is no error, an entry that
  /// stays locked (not removed) is one.
  KeyringReply remove(std::string_view service, std::string_view key) const;

  [[nodiscard]] const KeyringOptions& options() const { return _options; }

 private:
  KeyringOptions _options;
};

}  // namespace korvex
