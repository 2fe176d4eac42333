#include "platform/zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

std::string content_of(const fs::path& archive, std::uint64_t index) {
  auto opened = ZipArchive::open(archive);
  EXPECT_TRUE(opened.has_value()) << opened.error().render();
  if (!opened) return {};
  auto content = opened->read_entry(index, 1 << 26);
  EXPECT_TRUE(content.has_value()) << content.error().render();
  return content ? *content : std::string();
}

// Archives are written through a temporary file of their own beside the destination: whatever another
// program left or planted under the names it might pick is never written through, and nothing but the
// archive is left behind.
TEST(ZipWriter, WritesThroughAFreshFileBesideTheDestinationAndLeavesNothingElse) {
  TempDir dir;
  test::write_file(dir / "victim", "untouched");
  for (const char* planted : {"out.zip.tmp", "empty.zip.tmp"}) fs::create_symlink(dir / "victim", dir / planted);

  // Larger than the write buffer, in pieces libzip writes a few KiB at a time, plus a seek back for
  // the deflated entry's header.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto writer = ZipWriter::create(dir / "out.zip");
  ASSERT_TRUE(writer.has_value()) << writer.error().render();
  ZipEntryOptions stored;
  stored.compression = ZipCompression::Stored;
  ASSERT_TRUE(writer->add_bytes("big.bin", big, stored).has_value());
  ASSERT_TRUE(writer->add_bytes("text.txt", std::string(100000, 'k'), {}).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  EXPECT_EQ(content_of(dir / "out.zip", 0), big);
  EXPECT_EQ(content_of(dir / "out.zip", 1), std::string(100000, 'k'));

  auto empty = ZipWriter::create(dir / "empty.zip");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->finish().has_value());
  EXPECT_EQ(ZipArchive::open(dir / "empty.zip")->entry_count(), 0u);

  EXPECT_EQ(test::read_file(dir / "victim"), "untouched");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"victim", "out.zip.tmp", "empty.zip.tmp", "out.zip", "empty.zip"}));
}

TEST(ZipWriter, AFailedFinishSaysWhatFailedAndLeavesNoFileBehind) {
  TempDir dir;
  for (bool with_entry : {true, false}) {
    fs::create_directory(dir / "taken.zip");  // a rename cannot replace a folder
    auto writer = ZipWriter::create(dir / "taken.zip");
    ASSERT_TRUE(writer.has_value());
    if (with_entry) {
      ASSERT_TRUE(writer->add_bytes("a.txt", "a", {}).has_value());
    }
    auto finished = writer->finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().render(),
              "Cannot write " + (dir / "taken.zip").string() + ": Is a directory (os error 21)")
        << with_entry;
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken.zip"}) << with_entry;
    fs::remove(dir / "taken.zip");
  }

  auto missing = ZipWriter::create(dir / "no-such-folder" / "out.zip");
  ASSERT_TRUE(missing.has_value());
  ASSERT_TRUE(missing->add_bytes("a.txt", "a", {}).has_value());
  auto finished = missing->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().render(), "Cannot write " + (dir / "no-such-folder" / "out.zip").string() +
                                           ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvane
