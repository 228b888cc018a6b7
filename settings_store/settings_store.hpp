#pragma once
// The user's settings between runs: one JSON file, "settings.json", in the folder
// ".<app_name>" of the user's home folder, replaced atomically at each save. The two
// secret settings, "api_secret" and "smtp_pass", live in the desktop's credential
// store instead; the file holds an empty text for each.
//
// The store neither validates nor completes the record: it writes the mapping it is
// given and returns the mapping it reads. A settings file that exists but cannot be read
// is never replaced: the first save after the load that found it renames it aside, and
// fails, leaving it where it is, when it cannot. Those lines, and one per secret that a
// load could not read from the credential store, are the only log lines it writes: a
// save tells its caller which secrets the credential store did not take. Use it from
// one thread at a time.
//
// A secret whose entry a load could not read (the credential store did not answer, was
// locked or failed) is never removed by a save of an empty value: the empty value is
// what the failed load gave, not what the user chose. Its entry stays as it was until a
// load reads it, or a save stores a new value in it.

#include "platform/json.hpp"
#include "platform/keyring.hpp"
#include "platform/log_callback.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace korvex {

/// The largest settings file that is read; a larger one cannot be.
inline constexpr std::size_t SETTINGS_MAX_BYTES = 1024 * 1024;

/// The record that the text of a settings file holds: its JSON object, read strictly
/// (`parse_json_text`). Throws korvex::Error, saying why, for text that does not decode
/// or holds JSON other than an object.
[[nodiscard]] Json settings_record_of(std::string_view text);

class SettingsStore {
 public:
  /// The keys whose values go to the credential store, in the order they are handled.
  static constexpr const char* SECRET_KEYS[] = {"api_secret", "smtp_pass"};

  /// Creates the settings folder (and missing parents) at once; an existing folder is
  /// left as it is. `home` replaces the user's home folder (the HOME variable, else
  /// the account's home folder); `keyring` is where the secrets go.
  /// Throws korvex::Error when the home folder cannot be determined or the folder
  /// cannot be created (for example a regular file of that name is in the way).
  explicit SettingsStore(std::string app_name, std::optional<std::filesystem::path> home = std::nullopt,
                         Keyring keyring = Keyring());

  /// The stored record with the secrets filled in from the credential store where the
  /// file holds an empty text or lacks the key (a non-empty value in the file is kept).
  /// A credential store that is unreachable or fails counts as holding no entry; the
  /// store remembers that secret as unread (see above), and `log` gets, once per such
  /// secret, "⚠️ Keyring: <key> not read — <why>" (after a call that ran out of time
  /// the rest are not tried, and say so).
  /// An empty object when there is no file, and when the file cannot be read: it is
  /// not a regular file (a FIFO, a device, a folder, a socket; a link to a regular
  /// file is read), cannot be opened or read, is larger than SETTINGS_MAX_BYTES (it
  /// is not read then), does not decode or holds JSON other than an object. The open
  /// never waits, and nothing but a regular file is read. Such a file is left where
  /// and as it is, and one line goes to `log`:
  /// "⚠️ Settings file unreadable (<why>) — the first save keeps it aside".
  /// Throws korvex::Error only when testing whether the file exists fails for a
  /// reason other than its absence (for example no permission to search the folder).
  [[nodiscard]] Json load(const LogCallback& log = {});

  /// The names the first save gives a settings file that the load found unreadable:
  /// `attempt` 0 is "settings.json.unreadable", 1 to 99 add ".1" to ".99".
  [[nodiscard]] std::filesystem::path unreadable_kept_path(int attempt) const;

  /// Writes `settings` (an object) to the file, the secrets blanked, through
  /// "settings.tmp" and one rename over "settings.json". The temporary file is made new
  /// (mode 0600, flushed to disk) after removing a stale one: never through a symbolic
  /// link, never into an existing file;
  /// then stores each secret that is a non-empty text in the credential store and
  /// removes the entry of every other one, except the entry of an unread secret.
  /// `settings` itself is not changed. Returns the secrets whose entry was neither
  /// stored nor removed, in the order of SECRET_KEYS, each with the reason: the store
  /// failed or did not answer in time (after a time-out the rest are not tried), or
  /// the entry was kept because it could not be read.
  /// When the last load found the file unreadable and it is still there, it is first
  /// renamed, whatever it is (a link as the link, a FIFO or a folder as itself), to
  /// the first `unreadable_kept_path` name that nothing has, never over anything, and
  /// `log` gets "⚠️ Settings file unreadable — kept as <path>". Its bytes are not
  /// copied and nothing in it is opened.
  /// Throws korvex::Error, before anything is written, when `settings` is not an
  /// object or holds a value without a JSON form; when the write or the rename
  /// fails ("settings.json" is then as it was; "settings.tmp" may stay behind); and
  /// when the unreadable file cannot be renamed aside (every name taken, the rename
  /// refused): it is then left as it was, not replaced, and `log` gets
  /// "❌ Settings not saved: " and the error's text.
  std::vector<SecretNotSaved> save(const Json& settings, const LogCallback& log = {});

  [[nodiscard]] const std::string& app_name() const { return _app_name; }
  /// The settings folder.
  [[nodiscard]] const std::filesystem::path& base() const { return _base; }
  /// The settings file.
  [[nodiscard]] const std::filesystem::path& path() const { return _path; }

 private:
  std::string _app_name;
  std::filesystem::path _base;
  std::filesystem::path _path;
  Keyring _keyring;
  /// Which file a name held: its device and inode.
  struct FileIdentity {
    dev_t device;
    ino_t inode;
  };
  /// The settings file (the name itself, not what a link points to) that the last
  /// load could not read, until a save has renamed it aside.
  std::optional<FileIdentity> _unreadable;
  /// Renames the unreadable settings file aside, as `save` says, unless its name no
  /// longer holds it. Throws korvex::Error, after logging, when it cannot.
  void _keep_unreadable(const LogCallback& log);

  /// The secrets whose entry the last load that asked for them could not read.
  std::set<std::string, std::less<>> _unread;
};

}  // namespace korvex
