/*
 * Tests the file readers and sync helpers: whole-file reads of any size, prefix reads that stop
 * early, reads into a fixed buffer, and errors reported as the bare system error without the path.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "platform/file_sync.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using test::TempDir;

TEST(FileIo, ReadsWholeFilesOfAnySize) {
  TempDir dir;
  // 200 KiB plus 7 bytes of varying content, which is neither small nor a round size, so a reader
  // that drops or repeats part of the data fails the comparison.
  std::string big(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  test::write_file(dir / "big", big);
  test::write_file(dir / "empty", "");
  EXPECT_EQ(read_whole_file(dir / "big"), big);
  EXPECT_EQ(read_whole_file(dir / "empty"), "");
}

TEST(FileIo, ReadsAPrefixWithoutReadingFurther) {
  TempDir dir;
  test::write_file(dir / "f", "abcdef");
  EXPECT_EQ(read_file_prefix(dir / "f", 4), "abcd");
  EXPECT_EQ(read_file_prefix(dir / "f", 6), "abcdef");
  EXPECT_EQ(read_file_prefix(dir / "f", 100), "abcdef");
  EXPECT_EQ(read_file_prefix(dir / "f", 0), "");
  // A device that never ends costs no more than the prefix.
  EXPECT_EQ(read_file_prefix("/dev/zero", 70000), std::string(70000, '\0'));
}

// Errors compare equal to system_error built from the errno value alone: ENOENT for a missing file
// and EISDIR when the path is a directory.
TEST(FileIo, ReportsTheSystemErrorWithoutThePath) {
  TempDir dir;
  EXPECT_EQ(read_whole_file(dir / "missing").error(), system_error(ENOENT));
  EXPECT_EQ(read_whole_file(dir.path()).error(), system_error(EISDIR));
  std::array<unsigned char, 4> buffer{};
  EXPECT_EQ(read_file_into(dir / "missing", buffer).error(), system_error(ENOENT));
}

TEST(FileIo, ReadIntoStopsAtTheEndOfTheBufferOrFile) {
  TempDir dir;
  test::write_file(dir / "f", "abcdef");
  std::array<unsigned char, 4> small{};
  EXPECT_EQ(read_file_into(dir / "f", small), 4u);
  EXPECT_EQ(std::string(small.begin(), small.end()), "abcd");
  std::array<unsigned char, 10> large{};
  // Six bytes fit in a ten-byte buffer, so the count returned is the file's size and not the
  // buffer's.
  EXPECT_EQ(read_file_into(dir / "f", large), 6u);
}

TEST(FileSync, SyncsFilesAndDirectories) {
  TempDir dir;
  EXPECT_TRUE(sync_directory(dir.path()).has_value());
  EXPECT_EQ(sync_directory(dir / "missing").error(), system_error(ENOENT));
  // -1 is never an open descriptor, so sync_file reports EBADF.
  EXPECT_EQ(sync_file(-1).error(), system_error(EBADF));
}

}  // namespace
}  // namespace kelvane
