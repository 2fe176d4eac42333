/*
 * Tests the lock file. Opening it sets close-on-exec, and a whole-file lock refuses a second open
 * of the file even within the same process. Releasing the lock lets another open take it, and the
 * file's content is never changed.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(WholeFileLock, ExcludesAnotherOpenOfTheFileUntilReleased) {
  test::TempDir dir;
  const auto path = dir / "kelvane-update.lock";
  test::write_file(path, "content is never touched");

  auto first = open_lock_file(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);
  std::optional<FileLock> held;
  // The lock takes ownership of the opened file. Holding it in an optional lets reset() release it
  // before the second lock attempt.
  if (auto lock = try_whole_file_lock(std::move(*first)); lock) held.emplace(std::move(*lock));
  ASSERT_TRUE(held.has_value());

  // A second open file description conflicts even within this process.
  auto refused = try_whole_file_lock(*open_lock_file(path));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), system_error(EWOULDBLOCK));

  held.reset();
  EXPECT_TRUE(try_whole_file_lock(*open_lock_file(path)).has_value());
  EXPECT_EQ(test::read_file(path), "content is never touched");
}

TEST(OpenLockFile, ReportsTheSystemError) {
  test::TempDir dir;
  auto opened = open_lock_file(dir / "missing" / "x.lock");
  ASSERT_FALSE(opened.has_value());
  // The rendered error is the system message followed by its errno number, 2 for a missing
  // directory.
  EXPECT_EQ(opened.error().render(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvane
