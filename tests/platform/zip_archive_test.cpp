/*
 * Exercises ZipArchive end to end on archives that ZipBuilder writes into a TempDir. It covers
 * opening, entry metadata in central-directory order, streamed and whole reads, and the error text
 * for open failures, checksum mismatches, unsupported methods and NUL in names. It also checks
 * that reopened handles read independently across threads. read_all and read_failure drive an
 * entry reader until it returns zero bytes, and with_method patches headers in place to give a
 * method the archive refuses.
 */
#include "platform/zip_archive.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane {
namespace {

using test::TempDir;
using test::ZipBuilder;

// Reads in blocks of block bytes, 7 by default, so even a short entry spans several read calls.
// Only the n bytes each call reports are appended. A failed open or read counts as a test failure
// and returns what was gathered so far.
std::string read_all(ZipArchive& archive, std::uint64_t index, std::size_t block = 7) {
  auto reader = archive.open_entry(index);
  EXPECT_TRUE(reader.has_value()) << reader.error().render();
  if (!reader) return {};
  std::string out;
  std::string buffer(block, '\0');
  for (;;) {
    auto n = reader->read(std::as_writable_bytes(std::span(buffer)));
    EXPECT_TRUE(n.has_value()) << n.error().render();
    // A zero-byte read marks the end of the entry.
    if (!n || *n == 0) return out;
    out.append(buffer, 0, *n);
  }
}

// The first failure of reading entry `index` to its end, or "" when it reads cleanly.
std::string read_failure(ZipArchive& archive, std::uint64_t index) {
  auto reader = archive.open_entry(index);
  if (!reader) return reader.error().render();
  std::byte buffer[4096];
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return n.error().render();
    if (*n == 0) return "";
  }
}

// Sets the compression method field of every local and central header (the archive's entries must all
// have been written with the same method).
std::string with_method(std::string zip, std::uint16_t method) {
  auto patch = [&](std::string_view signature, std::size_t offset) {
    // The search resumes 4 bytes past each hit, so the same signature is not found twice.
    for (std::size_t at = zip.find(signature); at != std::string::npos; at = zip.find(signature, at + 4)) {
      // The method is written little-endian: for method 12, the byte at offset gets 12 and the
      // next byte gets 0.
      zip[at + offset] = static_cast<char>(method & 0xff);
      zip[at + offset + 1] = static_cast<char>(method >> 8);
    }
  };
  // The method field sits at offset 8 in a local header and at offset 10 in a central directory
  // record.
  patch(std::string_view("PK\x03\x04", 4), 8);
  patch(std::string_view("PK\x01\x02", 4), 10);
  return zip;
}

TEST(ZipArchive, ReportsEntriesInCentralDirectoryOrderAndStreamsTheirContent) {
  TempDir dir;
  const std::string text(100000, 'x');
  // unix_mode and attributes apply to the entry added just before them. The Unix mode lands in the
  // high 16 bits of external_attributes (0100755 << 16 below), while the MS-DOS value 0x21 stays
  // as given.
  auto path = ZipBuilder()
                  .file("b/run.sh", "#!/bin/sh\n")
                  .unix_mode(0100755)
                  .directory("b/")
                  .file("a.txt", text, ZipCompression::Deflate)
                  .attributes(kZipHostMsDos, 0x21)
                  .write(dir / "t.zip");
  auto archive = ZipArchive::open(path);
  ASSERT_TRUE(archive.has_value()) << archive.error().render();
  ASSERT_EQ(archive->entry_count(), 3u);

  auto run = archive->entry(0);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->name, "b/run.sh");
  EXPECT_EQ(run->size, 10u);
  EXPECT_EQ(run->host_system, kZipHostUnix);
  EXPECT_EQ(run->external_attributes, 0100755u << 16);
  EXPECT_EQ(run->compression_method, kZipMethodStored);
  EXPECT_FALSE(run->is_directory());

  auto folder = archive->entry(1);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->name, "b/");
  EXPECT_TRUE(folder->is_directory());

  auto big = archive->entry(2);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size, text.size());
  EXPECT_LT(big->compressed_size, text.size());
  EXPECT_EQ(big->compression_method, kZipMethodDeflate);
  EXPECT_EQ(big->host_system, kZipHostMsDos);
  EXPECT_EQ(big->external_attributes, 0x21u);

  EXPECT_EQ(read_all(*archive, 0), "#!/bin/sh\n");
  EXPECT_EQ(read_all(*archive, 1), "");
  // A larger block suits the 100000-byte deflated entry; the content must match whatever the
  // chunking.
  EXPECT_EQ(read_all(*archive, 2, 65536), text);
  auto whole = archive->read_entry(2, text.size());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, text);
  // The second argument is a size limit: exactly the entry's size succeeds, and one byte less
  // fails with "ZIP entry too large".
  EXPECT_EQ(archive->read_entry(2, text.size() - 1).error().render(), "ZIP entry too large");
  // Index 3 is one past the last of the three entries.
  EXPECT_FALSE(archive->entry(3).has_value());
}

TEST(ZipArchive, OpenFailuresSayWhatFailed) {
  TempDir dir;
  EXPECT_EQ(ZipArchive::open(dir / "missing.zip").error().render(),
            "Cannot open " + (dir / "missing.zip").string() + ": No such file or directory (os error 2)");
  test::write_file(dir / "plain.txt", "this is not an archive at all, just some text");
  EXPECT_EQ(ZipArchive::open(dir / "plain.txt").error().render(), "Not a zip archive");
  // Passing the temporary directory itself is refused as not a regular file.
  EXPECT_EQ(ZipArchive::open(dir.path()).error().render(), "Not a regular file");
}

TEST(ZipArchive, ContentThatFailsItsCrcReadsAsInvalidChecksum) {
  TempDir dir;
  // The bytes are changed after the builder has computed the CRC, so the headers stay consistent
  // and the archive opens. The mismatch shows only when the content is read, whether streamed or
  // whole.
  std::string zip = test::replace_bytes(ZipBuilder().file("a.txt", "hello world").bytes(), "hello", "jello");
  test::write_file(dir / "t.zip", zip);
  auto archive = ZipArchive::open(dir / "t.zip");
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(read_failure(*archive, 0), "Invalid checksum");
  EXPECT_EQ(archive->read_entry(0, 100).error().render(), "Invalid checksum");
}

TEST(ZipArchive, OnlyStoredAndDeflatedEntriesOpen) {
  TempDir dir;
  test::write_file(dir / "t.zip", with_method(ZipBuilder().file("a.txt", "hello").bytes(), 12));
  auto archive = ZipArchive::open(dir / "t.zip");
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->open_entry(0).error().render(), "Unsupported compression method 12");
}

TEST(ZipArchive, NulInAStoredNameIsRefused) {
  // Other extractors read "a" where a rewriting reader would show "a b": the archive is refused.
  TempDir dir;
  std::string zip = ZipBuilder().file("aXb", "1").bytes();
  // The name keeps its 3-byte length, so swapping the middle byte for NUL leaves every length
  // field consistent.
  test::write_file(dir / "t.zip", test::replace_bytes(zip, "aXb", std::string_view("a\0b", 3)));
  EXPECT_EQ(ZipArchive::open(dir / "t.zip").error().render(), "Unsafe package entry");
}

TEST(ZipArchive, ReopenedArchivesReadTheSameFileIndependently) {
  TempDir dir;
  const std::string one(300000, '1');
  const std::string two(300000, '2');
  auto path = ZipBuilder().file("one", one, ZipCompression::Deflate).file("two", two).write(dir / "t.zip");
  auto first = ZipArchive::open(path);
  ASSERT_TRUE(first.has_value());
  // reopen gives a second, independent handle on the same file. Each thread reads a different
  // entry through its own handle, and both results must match byte for byte.
  auto second = first->reopen();
  ASSERT_TRUE(second.has_value());
  std::string got_one;
  std::string got_two;
  std::thread reader([&] { got_two = read_all(*second, 1, 4096); });
  got_one = read_all(*first, 0, 4096);
  reader.join();
  EXPECT_EQ(got_one, one);
  EXPECT_EQ(got_two, two);
}

}  // namespace
}  // namespace kelvane
