/*
 * Opens the file and takes an exclusive flock on it without waiting. The FileLock owns the
 * descriptor, and closing it in the destructor or on move-assignment releases the lock. A lock
 * held elsewhere gives an empty optional; any other failure throws an Error with the system's
 * message.
 */
#include "platform/file_lock.hpp"

#include "platform/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace korvex {

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  const auto fail = [&](const char* what, int err) {
    throw Error(std::string("cannot ") + what + " " + path.string() + ": " + std::system_category().message(err));
  };
  int fd = -1;
  do {
    // An interrupted call is retried rather than reported, here and for flock below.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("open", errno);
  // The descriptor is wrapped before locking, so every way out, including the throw in fail,
  // closes it.
  FileLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return lock;
  if (errno == EWOULDBLOCK) return std::nullopt;
  fail("lock", errno);
  return std::nullopt;  // not reached
}

FileLock::~FileLock() {
  if (_fd >= 0) ::close(_fd);
}

FileLock::FileLock(FileLock&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (_fd >= 0) ::close(_fd);
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

}  // namespace korvex
