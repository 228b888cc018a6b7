#pragma once
// The user's settings between runs: one JSON file, "settings.json", in the folder
// ".<app_name>" of the user's home folder, replaced atomically at each save. The two
// secret settings, "api_secret" and "smtp_pass", live in the desktop's credential
// store instead; the file holds an empty text for each.
//
// The store neither validates nor completes the record: it writes the mapping it is
// given and returns the mapping it reads. A settings file that exists but cannot be read
// is kept beside it before any save replaces it, and a load says so in one log line; it
// logs nothing else: a save tells its caller which secrets the credential store did not
// take. Use it from one thread at a time.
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
  /// store remembers that secret as unread (see above).
  /// An empty object when there is no file, and when the file cannot be read: it cannot
  /// be opened or read, is larger than SETTINGS_MAX_BYTES (it is not read then), does
  /// not decode or holds JSON other than an object. Such a file is left untouched, a
  /// copy of its bytes is kept beside it (`unreadable_copy_path`, mode 0600) so that no
  /// save destroys them, and one line goes to `log`:
  /// "⚠️ Settings file unreadable (<why>) — kept as <copy>", or, when no copy could be
  /// made (not a regular file, not readable, no room), "... — no copy kept: <why>".
  /// Throws korvex::Error only when testing whether the file exists fails for a
  /// reason other than its absence (for example no permission to search the folder).
  [[nodiscard]] Json load(const LogCallback& log = {});

  /// Where a load keeps the bytes of a settings file it cannot read. An earlier copy is
  /// never overwritten: `attempt` 0 is "settings.json.unreadable", 1 to 99 add ".1" to
  /// ".99"; a load takes the first that is free or already holds the same bytes.
  [[nodiscard]] std::filesystem::path unreadable_copy_path(int attempt) const;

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
  /// Throws korvex::Error, before anything is written, when `settings` is not an
  /// object or holds a value without a JSON form; and when the write or the rename
  /// fails ("settings.json" is then as it was; "settings.tmp" may stay behind).
  std::vector<SecretNotSaved> save(const Json& settings);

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
  /// Keeps the bytes of the unreadable settings file open as `fd` at the first of the
  /// `unreadable_copy_path` names that is free or holds them already, and returns it.
  /// Throws korvex::Error saying why when it cannot.
  [[nodiscard]] std::filesystem::path _keep_unreadable(int fd) const;

  /// The secrets whose entry the last load that asked for them could not read.
  std::set<std::string, std::less<>> _unread;
};

}  // namespace korvex
