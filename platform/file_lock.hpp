#pragma once
// An exclusive lock on one file, for as long as the object lives: a second holder, in
// this process or another, is refused at once. The lock belongs to the open file, so
// the system drops it when the process ends, however it ends (a crash, SIGKILL): a
// lock left behind never blocks the next holder.

#include <filesystem>
#include <optional>

namespace korvex {

class FileLock {
 public:
  /// Opens `path` (created, mode 0600, when missing; never through a symbolic link)
  /// and locks it without waiting. Nothing when another holder has it locked. The
  /// descriptor is closed on exec, so a program started meanwhile never holds it.
  /// Throws korvex::Error when the file cannot be opened or locked for any other
  /// reason.
  [[nodiscard]] static std::optional<FileLock> try_lock(const std::filesystem::path& path);

  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : _fd(fd) {}
  int _fd = -1;
};

}  // namespace korvex
