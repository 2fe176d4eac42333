/*
 * Tests lock_package_dir: the mode and size of the lock file it creates, close-on-exec on its
 * descriptor, and refusal while a separate process holds the lock. LockHolder supplies that
 * process. The last test covers the error when the directory is missing.
 */
#include "framework/package_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "lock_holder.h"
#include "support/temp_dir.h"

namespace kelvane::framework {
namespace {

TEST(LockPackageDir, CreatesTheLockFileAndKeepsItsDescriptorFromChildren) {
  kelvane::test::TempDir dir;
  const auto lock_file = dir / ".tarnwick_lock";
  // The umask is pinned to 022 during creation so the 0644 check does not depend on the test
  // runner.
  const mode_t old_mask = ::umask(022);
  auto lock = lock_package_dir(lock_file);
  ::umask(old_mask);
  ASSERT_TRUE(lock.has_value()) << lock.error().render();

  struct stat status {};
  ASSERT_EQ(::stat(lock_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0) << "the game and the installer must not inherit it";
}

// The holder's child takes the lock first, and our attempt fails with the EAGAIN text instead of
// waiting. After stop() lets the child exit, the lock can be taken again.
TEST(LockPackageDir, AnotherProcessHoldingTheLockMakesTheAttemptFailUntilItLetsGo) {
  kelvane::test::TempDir dir;
  const auto lock_file = dir / ".tarnwick_lock";
  test::LockHolder holder(lock_file);

  auto refused = lock_package_dir(lock_file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().render(), "Failed to lock file: " + system_error(EAGAIN).render());

  holder.stop();
  auto taken = lock_package_dir(lock_file);
  EXPECT_TRUE(taken.has_value()) << taken.error().render();
  EXPECT_TRUE(std::filesystem::exists(lock_file)) << "the lock file is never removed";
}

// The missing directory is not created, so opening the file fails with ENOENT.
TEST(LockPackageDir, AMissingDirectoryCannotHoldTheLockFile) {
  kelvane::test::TempDir dir;
  auto lock = lock_package_dir(dir / "missing" / ".tarnwick_lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().render(), "Failed to open lock file: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvane::framework
