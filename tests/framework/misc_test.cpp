/*
 * Tests two helpers from framework/misc: retry_file_operation, driven by a RecordingSleeper that
 * records each requested wait instead of sleeping, and list_files_with_suffix, run on a directory
 * whose name contains glob characters.
 */
#include "framework/misc.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/error.h"
#include "support/temp_dir.h"

namespace kelvane::framework {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;

// sleeper() captures `this`, so the recorder must outlive the Sleeper it returns; waits are
// appended in the order they are requested.
struct RecordingSleeper {
  std::vector<milliseconds> waits;
  Sleeper sleeper() {
    return [this](milliseconds wait) { waits.push_back(wait); };
  }
};

// Four failing attempts give exactly three waits, 333, 666 and 1000 ms, one between each pair and
// none after the last; the fourth error is what is returned.
TEST(RetryFileOperation, MakesFourAttemptsWithTheFixedWaitsAndReturnsTheLastResult) {
  RecordingSleeper rec;
  int attempts = 0;
  auto result = retry_file_operation(
      [&]() -> Result<int> {
        ++attempts;
        return fail("attempt " + std::to_string(attempts));
      },
      rec.sleeper());
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(rec.waits, (std::vector<milliseconds>{milliseconds(333), milliseconds(666), milliseconds(1000)}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().render(), "attempt 4");
}

// Succeeding on attempt n means n - 1 waits and n's value. For example, succeed_on 3 returns 30
// after two waits.
TEST(RetryFileOperation, StopsAtTheFirstSuccessWithoutWaitingAfterIt) {
  for (int succeed_on = 1; succeed_on <= 4; ++succeed_on) {
    SCOPED_TRACE(succeed_on);
    RecordingSleeper rec;
    int attempts = 0;
    auto result = retry_file_operation(
        [&]() -> Result<int> {
          if (++attempts == succeed_on) return attempts * 10;
          return fail("busy");
        },
        rec.sleeper());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, succeed_on * 10);
    EXPECT_EQ(attempts, succeed_on);
    EXPECT_EQ(rec.waits.size(), static_cast<std::size_t>(succeed_on - 1));
  }
}

// Expected behaviour: the suffix match is case-sensitive and must end the name, so ".partial"
// files and "x-FULL.nupkg" are excluded. Results sort by byte order, so "-" < "A" < "a" < "b".
// Directories and nested files are skipped, but a dangling symlink is listed.
TEST(ListFilesWithSuffix, TakesTheDirectoryLiterallyAndSortsByName) {
  test::TempDir tmp;
  // "[ab]" would match "a" and "b" if it were read as a pattern.
  for (const char* dir : {"[ab]", "a", "b"}) fs::create_directory(tmp / dir);
  test::write_file(tmp / "a" / "App-1.0.0-full.nupkg", "x");
  test::write_file(tmp / "b" / "App-1.0.0-full.nupkg", "x");
  const fs::path dir = tmp / "[ab]";
  for (const char* name : {"b-full.nupkg", "A-full.nupkg", "a-full.nupkg", "-full.nupkg", "x-full.nupkg.partial",
                           "x-FULL.nupkg", "x-delta.nupkg"}) {
    test::write_file(dir / name, "x");
  }
  fs::create_directory(dir / "folder-full.nupkg");  // directories are not listed
  fs::create_directory(dir / "sub");
  test::write_file(dir / "sub" / "deep-full.nupkg", "x");  // nor is anything below the directory
  fs::create_symlink("/nonexistent", dir / "dangling-full.nupkg");

  EXPECT_EQ(list_files_with_suffix(dir, "-full.nupkg"),
            (std::vector<fs::path>{dir / "-full.nupkg", dir / "A-full.nupkg", dir / "a-full.nupkg",
                                   dir / "b-full.nupkg", dir / "dangling-full.nupkg"}));
  // The seven are -full, A-full, a-full, b-full, dangling-full, x-FULL and x-delta;
  // folder-full.nupkg is still left out because it is a directory.
  EXPECT_EQ(list_files_with_suffix(dir, ".nupkg").size(), 7u);  // x-FULL.nupkg and x-delta.nupkg too
}

// A path that is missing, or is a regular file, gives an empty list rather than an error.
TEST(ListFilesWithSuffix, MissingDirectoryOrFileGivesAnEmptyList) {
  test::TempDir tmp;
  test::write_file(tmp / "plain-full.nupkg", "x");
  EXPECT_TRUE(list_files_with_suffix(tmp / "missing", ".nupkg").empty());
  EXPECT_TRUE(list_files_with_suffix(tmp / "plain-full.nupkg", ".nupkg").empty());
}

}  // namespace
}  // namespace kelvane::framework
