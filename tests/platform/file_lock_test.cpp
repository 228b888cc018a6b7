// The lock that keeps a second copy of the program off a settings folder.
#include "platform/file_lock.hpp"

#include "platform/error.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace korvex {
namespace {

using testing::ChildProcess;
using testing::read_bytes;
using testing::TempDir;

TEST(FileLock, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const auto path = dir.path() / "instance.lock";
  std::optional<FileLock> first = FileLock::try_lock(path);
  ASSERT_TRUE(first.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_FALSE(FileLock::try_lock(path).has_value()) << "held by another open of the same file";
  FileLock moved = std::move(*first);
  first.reset();  // the moved-from object holds nothing
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
  {
    const FileLock gone = std::move(moved);
  }
  EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  TempDir dir;
  const auto path = dir.path() / "instance.lock";
  std::optional<FileLock> lock = FileLock::try_lock(path);
  ASSERT_TRUE(lock.has_value());
  // A child started the plain way (fork and exec, no descriptor closed) outlives the lock.
  ChildProcess child({"/bin/sleep", "600"}, {}, dir.path(), dir.path());
  // Between its fork and its exec the child shares every descriptor; from the exec on,
  // it runs the new program.
  const auto comm = "/proc/" + std::to_string(child.pid()) + "/comm";
  for (int i = 0; i < 1000 && read_bytes(comm) != "sleep\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(read_bytes(comm), "sleep\n");
  lock.reset();
  EXPECT_TRUE(FileLock::try_lock(path).has_value());
  EXPECT_TRUE(child.running());
}

TEST(FileLock, AFileThatCannotBeOpenedThrows) {
  TempDir dir;
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "instance.lock");
  EXPECT_THROW((void)FileLock::try_lock(dir.path() / "instance.lock"), Error) << "never through a link";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  EXPECT_THROW((void)FileLock::try_lock(dir.path() / "missing" / "instance.lock"), Error);
}

}  // namespace
}  // namespace korvex
