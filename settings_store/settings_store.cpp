#include "settings_store/settings_store.hpp"

#include "platform/error.hpp"
#include "platform/json_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

/// The bytes of the open file `fd`, which may hold at most SETTINGS_MAX_BYTES: a
/// larger regular file is refused before anything is read, and no more than one byte
/// beyond the limit is ever read from any other.
std::string read_settings_bytes(int fd) {
  const std::string too_large = "larger than " + std::to_string(SETTINGS_MAX_BYTES / (1024 * 1024)) + " MiB";
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uintmax_t>(info.st_size) > SETTINGS_MAX_BYTES) {
    throw Error(too_large + " (" + std::to_string(info.st_size) + " bytes)");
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

/// Calls `take` with each piece of the bytes of the open file `fd`, from its start
/// whatever its read position, until the end or until `take` returns false. False when
/// a read fails (errno set) or `take` stopped it.
template <class Take>
bool each_piece(int fd, Take take) {
  char chunk[65536];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!take(chunk, static_cast<size_t>(n))) return false;
    offset += n;
  }
}

/// Whether the regular file at `path` (not a link) holds the bytes of the regular file `fd`.
bool holds_same_bytes(const fs::path& path, int fd) {
  FileDescriptor other(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat mine {}, theirs {};
  if (other.get() < 0 || ::fstat(fd, &mine) != 0 || ::fstat(other.get(), &theirs) != 0) return false;
  if (!S_ISREG(theirs.st_mode) || theirs.st_size != mine.st_size) return false;
  std::vector<char> theirs_piece;
  off_t offset = 0;
  return each_piece(fd, [&](const char* data, size_t size) {
    theirs_piece.resize(size);
    const ssize_t n = ::pread(other.get(), theirs_piece.data(), size, offset);
    offset += static_cast<off_t>(size);
    return n == static_cast<ssize_t>(size) && std::memcmp(theirs_piece.data(), data, size) == 0;
  });
}

/// Copies the bytes of the open file `fd` to `copy`, made new (see
/// create_new_private_file) and flushed to disk. False, with errno set, when it cannot
/// (EEXIST: the name is taken); a partial copy is removed.
bool copy_to_new_file(int fd, const fs::path& copy) {
  FileDescriptor out = create_new_private_file(copy);
  if (out.get() < 0) return false;
  const auto write_piece = [&](const char* data, size_t size) { return write_all(out.get(), data, size); };
  const bool copied = each_piece(fd, write_piece) && ::fsync(out.get()) == 0 && out.close() == 0;
  if (!copied) {
    const int err = errno;
    ::unlink(copy.c_str());
    errno = err;
  }
  return copied;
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

/// How many names `unreadable_copy_path` gives.
constexpr int kCopyNames = 100;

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

fs::path SettingsStore::unreadable_copy_path(int attempt) const {
  std::string name = _path.filename().string() + ".unreadable";
  if (attempt > 0) name += "." + std::to_string(attempt);
  return _base / name;
}

fs::path SettingsStore::_keep_unreadable(int fd) const {
  struct stat info {};
  if (fd < 0) throw Error("its bytes cannot be read");
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw Error("not a regular file");
  for (int attempt = 0; attempt < kCopyNames; ++attempt) {
    const fs::path copy = unreadable_copy_path(attempt);
    if (copy_to_new_file(fd, copy)) return copy;
    if (errno != EEXIST) throw Error("cannot write " + copy.string() + ": " + errno_text(errno));
    if (holds_same_bytes(copy, fd)) return copy;  // kept at an earlier load
  }
  throw Error("earlier copies take every name up to " + unreadable_copy_path(kCopyNames - 1).filename().string());
}

Json SettingsStore::load(const LogCallback& log) {
  struct stat info {};
  if (::stat(_path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return Json::object();
    throw Error("cannot look for " + _path.string() + ": " + errno_text(err));
  }
  FileDescriptor fd(::open(_path.c_str(), O_RDONLY | O_CLOEXEC));
  const int open_error = errno;
  Json value;
  try {
    if (fd.get() < 0) throw Error("cannot open: " + errno_text(open_error));
    value = settings_record_of(read_settings_bytes(fd.get()));
  } catch (const std::exception& e) {
    // The form starts from the defaults; the bytes are kept where no save goes.
    std::string line = std::string("⚠️ Settings file unreadable (") + e.what() + ") — ";
    try {
      line += "kept as " + _keep_unreadable(fd.get()).string();
    } catch (const std::exception& not_kept) {
      line += std::string("no copy kept: ") + not_kept.what();
    }
    if (log) log(line);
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
      continue;
    }
    KeyringReply entry = _keyring.lookup(_app_name, key);
    keyring_unanswered = entry.status == KeyringStatus::TimedOut;
    if (!entry.ok()) {
      _unread.insert(key);
      continue;
    }
    _unread.erase(key);
    if (entry.value) value[key] = std::move(*entry.value);
  }
  return value;
}

std::vector<SecretNotSaved> SettingsStore::save(const Json& settings) {
  if (!settings.is_object()) throw Error("the settings to save are not a mapping");
  Json on_disk = settings;
  for (const char* key : SECRET_KEYS) {
    if (on_disk.contains(key)) on_disk[key] = "";
  }
  const std::string text = to_json_text(on_disk, 2);

  fs::path temporary = _path;
  temporary.replace_extension(".tmp");
  write_new_file(temporary, text);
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
