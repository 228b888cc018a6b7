#include "settings_store/settings_store.hpp"

#include "platform/error.hpp"
#include "platform/json_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvex {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') return found->pw_dir;
  throw Error("cannot determine the home folder: HOME is not set and the account has none");
}

/// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return _fd; }
  /// Closes now and reports the result of close().
  int close() { return ::close(std::exchange(_fd, -1)); }

 private:
  int _fd;
};

/// Why a settings file of this type cannot be read, or "" for a regular file.
std::string not_regular_file(mode_t mode) {
  const char* kind = nullptr;
  if (S_ISREG(mode)) return "";
  if (S_ISDIR(mode)) kind = "a folder";
  else if (S_ISFIFO(mode)) kind = "a FIFO";
  else if (S_ISSOCK(mode)) kind = "a socket";
  else if (S_ISCHR(mode)) kind = "a character device";
  else if (S_ISBLK(mode)) kind = "a block device";
  else kind = "of an unknown type";
  return std::string("not a regular file: ") + kind;
}

/// The bytes of the settings file at `path`, which `info` (its stat) found, read only
/// when it is a regular file of at most SETTINGS_MAX_BYTES. The open never waits (a
/// FIFO with no writer) and what it opened is checked before anything is read; a
/// larger file is refused unread, and no more than one byte beyond the limit is read
/// from one that grows meanwhile. Throws korvex::Error saying why it cannot.
std::string read_settings_file(const fs::path& path, const struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all (ENXIO): the type says more than the error.
    if (const std::string why = not_regular_file(info.st_mode); !why.empty()) throw Error(why);
    throw Error("cannot open: " + errno_text(err));
  }
  const FileDescriptor file(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw Error("cannot read: " + errno_text(errno));
  if (const std::string why = not_regular_file(opened.st_mode); !why.empty()) throw Error(why);
  const std::string too_large = "larger than " + std::to_string(SETTINGS_MAX_BYTES / (1024 * 1024)) + " MiB";
  if (static_cast<std::uintmax_t>(opened.st_size) > SETTINGS_MAX_BYTES) {
    throw Error(too_large + " (" + std::to_string(opened.st_size) + " bytes)");
  }
  std::string text;
  char chunk[16384];
  while (text.size() <= SETTINGS_MAX_BYTES) {
    const size_t want = std::min(sizeof chunk, SETTINGS_MAX_BYTES + 1 - text.size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read: " + errno_text(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
  throw Error(too_large);
}

/// Moves `from` (whatever it is: a file, a link, a folder, a FIFO) to the name `to`
/// within the same file system, never over anything that has that name (errno EEXIST
/// then). Where the file system has no rename that refuses to replace, a new hard link
/// and the removal of the old name do the same (a folder cannot be moved that way).
/// False, with errno set, when it cannot.
bool move_to_free_name(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    errno = err;
    return false;
  }
  return true;
}

/// Creates `path` as a new file for writing, readable and writable by the owner only:
/// never through a symbolic link and never into a file that exists (errno EEXIST).
/// The descriptor is negative, with errno set, when it cannot.
FileDescriptor create_new_private_file(const fs::path& path) {
  return FileDescriptor(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
}

/// Writes `size` bytes to `fd`; false, with errno set, when the write fails.
bool write_all(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

/// Writes `text` to `path` as a new file (see create_new_private_file), flushed to
/// disk, after removing a stale file of that name: the name itself, also when it is a
/// symbolic link, never what a link points to.
void write_new_file(const fs::path& path, const std::string& text) {
  const auto fail = [&](const char* what) {
    throw Error(std::string("cannot ") + what + " " + path.string() + ": " + errno_text(errno));
  };
  ::unlink(path.c_str());  // a folder in the way stays, and the create below says so
  FileDescriptor fd = create_new_private_file(path);
  if (fd.get() < 0) fail("create");
  if (!write_all(fd.get(), text.data(), text.size())) fail("write");
  if (::fsync(fd.get()) != 0) fail("flush");
  if (fd.close() != 0) fail("close");
}

/// The line that tells a secret whose entry a load could not read, and why.
std::string not_read(std::string_view key, const std::string& why) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: " + std::string(key) + " not read \xE2\x80\x94 " + why;
}

/// How many names `unreadable_kept_path` gives.
constexpr int kKeptNames = 100;

}  // namespace

Json settings_record_of(std::string_view text) {
  Json value = parse_json_text(text);
  if (!value.is_object()) throw Error("JSON other than an object");
  return value;
}

SettingsStore::SettingsStore(std::string app_name, std::optional<fs::path> home, Keyring keyring)
    : _app_name(std::move(app_name)), _keyring(std::move(keyring)) {
  _base = (home ? *home : home_folder()) / ("." + _app_name);
  std::error_code ec;
  fs::create_directories(_base, ec);
  if (ec) throw Error("cannot create the settings folder " + _base.string() + ": " + ec.message());
  if (!fs::is_directory(_base, ec)) {
    throw Error("cannot create the settings folder " + _base.string() + ": something else of that name is in the way");
  }
  _path = _base / "settings.json";
}

fs::path SettingsStore::unreadable_kept_path(int attempt) const {
  std::string name = _path.filename().string() + ".unreadable";
  if (attempt > 0) name += "." + std::to_string(attempt);
  return _base / name;
}

void SettingsStore::_keep_unreadable(const LogCallback& log) {
  const auto cannot_keep = [&](const std::string& why) {
    const std::string text = "the unreadable settings file " + _path.string() + " cannot be kept aside (" + why +
                             "), so it is left as it was";
    if (log) log("\xE2\x9D\x8C Settings not saved: " + text);
    throw Error(text);
  };
  struct stat now {};
  if (::lstat(_path.c_str(), &now) != 0) {
    if (errno != ENOENT) cannot_keep("cannot look at it: " + errno_text(errno));
    _unreadable.reset();  // gone since the load: nothing to keep
    return;
  }
  if (now.st_dev != _unreadable->device || now.st_ino != _unreadable->inode) {
    _unreadable.reset();  // put there since the load: a save replaces it as any other
    return;
  }
  for (int attempt = 0; attempt < kKeptNames; ++attempt) {
    const fs::path kept = unreadable_kept_path(attempt);
    if (move_to_free_name(_path, kept)) {
      _unreadable.reset();
      if (log) log("\xE2\x9A\xA0\xEF\xB8\x8F Settings file unreadable \xE2\x80\x94 kept as " + kept.string());
      return;
    }
    if (errno != EEXIST) cannot_keep("cannot rename it to " + kept.filename().string() + ": " + errno_text(errno));
  }
  cannot_keep("every name up to " + unreadable_kept_path(kKeptNames - 1).filename().string() + " is taken");
}

Json SettingsStore::load(const LogCallback& log) {
  _unreadable.reset();
  struct stat info {};
  if (::stat(_path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return Json::object();
    throw Error("cannot look for " + _path.string() + ": " + errno_text(err));
  }
  // The name itself (a link is kept as a link): what the first save moves aside.
  struct stat own {};
  const bool own_known = ::lstat(_path.c_str(), &own) == 0;
  Json value;
  try {
    value = settings_record_of(read_settings_file(_path, info));
  } catch (const std::exception& e) {
    // The form starts from the defaults; the file stays until a save needs its name.
    if (own_known) _unreadable = FileIdentity{own.st_dev, own.st_ino};
    if (log) {
      log(std::string("\xE2\x9A\xA0\xEF\xB8\x8F Settings file unreadable (") + e.what() +
          ") \xE2\x80\x94 the first save keeps it aside");
    }
    return Json::object();
  }
  // After a call that ran out of time (an unlock prompt nobody answers), the store is
  // left alone for the rest of this load rather than kept waiting once more. A secret
  // whose entry could not be read is remembered, so that a save of the empty value
  // this load gives does not remove the entry.
  bool keyring_unanswered = false;
  for (const char* key : SECRET_KEYS) {
    const auto it = value.find(key);
    const bool blank = it == value.end() || (it->is_string() && it->get_ref<const std::string&>().empty());
    if (!blank) {
      _unread.erase(key);
      continue;
    }
    if (keyring_unanswered) {
      _unread.insert(key);
      if (log) log(not_read(key, "not tried, the credential store did not answer in time"));
      continue;
    }
    KeyringReply entry = _keyring.lookup(_app_name, key);
    keyring_unanswered = entry.status == KeyringStatus::TimedOut;
    if (!entry.ok()) {
      _unread.insert(key);
      if (log) log(not_read(key, entry.error.empty() ? "the credential store failed" : entry.error));
      continue;
    }
    _unread.erase(key);
    if (entry.value) value[key] = std::move(*entry.value);
  }
  return value;
}

std::vector<SecretNotSaved> SettingsStore::save(const Json& settings, const LogCallback& log) {
  if (!settings.is_object()) throw Error("the settings to save are not a mapping");
  Json on_disk = settings;
  for (const char* key : SECRET_KEYS) {
    if (on_disk.contains(key)) on_disk[key] = "";
  }
  const std::string text = to_json_text(on_disk, 2);

  fs::path temporary = _path;
  temporary.replace_extension(".tmp");
  write_new_file(temporary, text);
  if (_unreadable) _keep_unreadable(log);
  if (::rename(temporary.c_str(), _path.c_str()) != 0) {
    throw Error("cannot replace " + _path.string() + " by " + temporary.string() + ": " + errno_text(errno));
  }

  // A failing credential store leaves the secret unstored; after a call that ran out
  // of time the store is left alone for the rest of this save.
  std::vector<SecretNotSaved> not_saved;
  bool keyring_unanswered = false;
  for (const char* key : SECRET_KEYS) {
    const auto it = settings.find(key);
    const bool has_value = it != settings.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    if (!has_value && _unread.contains(key)) {
      not_saved.push_back({key, "kept as it was, since its stored value could not be read"});
      continue;
    }
    if (keyring_unanswered) {
      not_saved.push_back({key, "not tried, the credential store did not answer in time"});
      continue;
    }
    KeyringReply reply;
    if (has_value) {
      reply = _keyring.store(_app_name, key, it->get_ref<const std::string&>(), _app_name + " " + key);
    } else {
      reply = _keyring.remove(_app_name, key);
    }
    if (reply.ok()) {
      _unread.erase(key);  // the entry now holds what was saved
      continue;
    }
    keyring_unanswered = reply.status == KeyringStatus::TimedOut;
    not_saved.push_back({key, reply.error.empty() ? "the credential store failed" : reply.error});
  }
  return not_saved;
}

}  // namespace korvex
