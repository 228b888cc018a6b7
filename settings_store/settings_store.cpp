#include "settings_store/settings_store.hpp"

#include "platform/error.hpp"
#include "platform/json_text.hpp"

#include <cerrno>
#include <cstdlib>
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

std::string read_whole_file(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error("cannot open " + path.string() + ": " + errno_text(errno));
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error("cannot read " + path.string() + ": " + errno_text(errno));
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

/// Writes `text` to `path` (created or emptied), readable and writable by the owner
/// only, and flushes it to disk.
void write_private_file(const fs::path& path, const std::string& text) {
  const auto fail = [&](const char* what) {
    throw Error(std::string("cannot ") + what + " " + path.string() + ": " + errno_text(errno));
  };
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) fail("create");
  // An earlier file of that name keeps its mode through O_CREAT; narrow it as well.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) fail("restrict");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("flush");
  if (fd.close() != 0) fail("close");
}

}  // namespace

Json settings_of_text(std::string_view text) {
  try {
    Json value = parse_json_text(text);
    if (value.is_object()) return value;
  } catch (const Error&) {
    // Text that does not decode: start from an empty record, file untouched.
  }
  return Json::object();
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

Json SettingsStore::load() {
  struct stat info {};
  if (::stat(_path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return Json::object();
    throw Error("cannot look for " + _path.string() + ": " + errno_text(err));
  }
  Json value;
  try {
    value = settings_of_text(read_whole_file(_path));
  } catch (...) {
    // Any fault of reading or decoding: start from an empty record, file untouched.
    return Json::object();
  }
  if (!value.is_object()) return Json::object();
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
  write_private_file(temporary, text);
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
