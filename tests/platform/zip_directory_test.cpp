// The structural checks every archive passes on opening: names as stored, local headers against the
// central directory, overlapping data. Archives are written byte by byte (support/raw_zip.h).
#include "platform/zip_directory.h"

#include <gtest/gtest.h>

#include "platform/zip_archive.h"
#include "support/raw_zip.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using test::RawZipEntry;
using test::TempDir;

// The archive's open error, or "" when it opens.
std::string open_error(const std::string& zip) {
  TempDir dir;
  test::write_file(dir / "t.zip", zip);
  auto archive = ZipArchive::open(dir / "t.zip");
  return archive ? "" : archive.error().render();
}

RawZipEntry with_local_name(RawZipEntry e, std::string name) {
  e.local_name = std::move(name);
  return e;
}

TEST(ZipDirectory, NamesAreCheckedAsStored) {
  const auto named = [](std::string name) { return test::raw_zip({RawZipEntry::stored(std::move(name), "x")}); };
  auto extra_named = [](std::string stored, std::string other) {
    RawZipEntry e = RawZipEntry::stored(stored, "x");
    e.central_extra = test::unicode_path_extra(stored, other);
    return test::raw_zip({e});
  };
  struct Case {
    std::string zip;
    std::string error;
  };
  const Case cases[] = {
      {named(std::string("evil\0.txt", 9)), "Unsafe package entry"},
      {named("lib/app/x\xC0\xAF"), "Package entry name is not valid UTF-8"},         // overlong "/"
      {named("lib/app/\xED\xA0\x80"), "Package entry name is not valid UTF-8"},      // surrogate
      {named("lib/app/\xF4\x90\x80\x80"), "Package entry name is not valid UTF-8"},  // beyond U+10FFFF
      {named("lib/app/\x81.txt"), "Package entry name is not valid UTF-8"},
      {named("lib/app/caf\xC3\xA9.txt"), ""},
      // A second name in a Unicode Path field: the stored name and that name both count.
      {extra_named("../../evil.txt", "safe.txt"), "Unsafe package entry"},
      {extra_named("safe.txt", "../../evil.txt"), "Unsafe package entry"},
      {extra_named("safe.txt", "other.txt"), "Package entry has a second name that differs from its stored name"},
      {extra_named("safe.txt", "safe.txt"), ""},
      // The local header's name is the one a streaming extractor uses.
      {test::raw_zip({with_local_name(RawZipEntry::stored("a.txt", "x"), "../../../../x/evil")}),
       "Unsafe package entry"},
      {test::raw_zip({with_local_name(RawZipEntry::stored("a.txt", "x"), "b.txt")}),
       "Package entry name differs between local header and central directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(c.zip), c.error) << c.zip.substr(30, 20);
}

TEST(ZipDirectory, LocalHeadersMustAgreeWithTheCentralDirectory) {
  // The central directory says 3 bytes "hel"; the local header and the data say 5 bytes "hello".
  RawZipEntry short_central = RawZipEntry::stored("a.txt", "hello");
  short_central.size = 3;
  short_central.compressed_size = 3;
  short_central.crc = test::zip_crc32("hel");
  short_central.local_size = 5;
  short_central.local_compressed_size = 5;
  short_central.local_crc = test::zip_crc32("hello");

  RawZipEntry method = RawZipEntry::stored("a.txt", "hello");
  method.local_method = 8;
  RawZipEntry crc = RawZipEntry::stored("a.txt", "hello");
  crc.local_crc = 1;
  RawZipEntry flags = RawZipEntry::stored("a.txt", "hello");
  flags.flags = 0x01;  // encrypted in the central directory only
  flags.local_extra = "";
  RawZipEntry descriptor = RawZipEntry::deflated("a.txt", std::string(1000, 'a'));
  descriptor.descriptor = true;
  RawZipEntry descriptor_size = descriptor;
  descriptor_size.descriptor_size = 999;
  RawZipEntry descriptor_crc = descriptor;
  descriptor_crc.descriptor_crc = 7;

  struct Case {
    RawZipEntry entry;
    std::string error;
  };
  const Case cases[] = {
      {short_central, "Package entry size mismatch"},
      {method, "Package entry compression method differs between local header and central directory"},
      {crc, "Package entry CRC-32 differs between local header and central directory"},
      {descriptor, ""},
      {descriptor_size, "Package entry size mismatch"},
      {descriptor_crc, "Package entry CRC-32 differs between data descriptor and central directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(open_error(test::raw_zip({c.entry})), c.error) << c.entry.name;

  // Flags are compared on the bits that change how the data is read.
  std::string zip = test::raw_zip({flags});
  zip[6] = 0;  // clear the local header's flag
  EXPECT_EQ(open_error(zip), "Package entry flags differ between local header and central directory");
}

TEST(ZipDirectory, EntriesWhoseDataOverlapAreRefusedBeforeAnyContentIsRead) {
  // The bomb: many central records over one local record.
  const std::string inner = test::raw_local_record(RawZipEntry::deflated("a", std::string(100000, 'z')));
  std::vector<RawZipEntry> shared{RawZipEntry::deflated("a", std::string(100000, 'z'))};
  for (int i = 0; i < 3; ++i) {
    RawZipEntry again = RawZipEntry::deflated("a", std::string(100000, 'z'));
    again.local_offset = 0;
    shared.push_back(again);
  }
  EXPECT_EQ(open_error(test::raw_zip(shared)), "Package entries overlap");

  // An entry whose local record lies inside another entry's data, names agreeing.
  RawZipEntry outer = RawZipEntry::stored("outer", inner);
  RawZipEntry nested = RawZipEntry::deflated("a", std::string(100000, 'z'));
  nested.local_offset = 30 + 5;  // the start of outer's data
  EXPECT_EQ(open_error(test::raw_zip({outer, nested})), "Package entries overlap");

  // Data declared to run into the central directory.
  RawZipEntry long_data = RawZipEntry::stored("a", "hello");
  long_data.compressed_size = 40;
  long_data.size = 40;
  EXPECT_EQ(open_error(test::raw_zip({long_data})), "Package entry overlaps the central directory");
}

TEST(ZipDirectory, DamagedEndRecordsAndDirectories) {
  const std::string zip = test::raw_zip({RawZipEntry::stored("a", "hello"), RawZipEntry::stored("b", "x")});
  EXPECT_EQ(open_error("not an archive at all"), "Not a zip archive");
  EXPECT_EQ(open_error(zip.substr(0, zip.size() - 1)), "Not a zip archive");
  std::string wrong_count = zip;
  wrong_count[zip.size() - 12] = 3;  // total entries
  wrong_count[zip.size() - 14] = 3;  // entries on this disk
  EXPECT_EQ(open_error(wrong_count), "Zip archive inconsistent");
  std::string no_local = zip;
  no_local[0] = 'X';
  EXPECT_EQ(open_error(no_local), "Package entry has no local header");
  RawZipEntry bad_extra = RawZipEntry::stored("a", "x");
  bad_extra.central_extra = std::string("\x75\x70\x20\x00\x01", 5);  // claims 32 bytes, has 1
  EXPECT_EQ(open_error(test::raw_zip({bad_extra})), "Zip archive inconsistent");
  EXPECT_EQ(open_error(test::raw_zip({})), "");
}

TEST(ZipDirectory, ReadsRecordsAsStored) {
  RawZipEntry file = RawZipEntry::deflated("lib/app/x.txt", "some text some text", 9);
  file.external_attributes = 0100755u << 16;
  TempDir dir;
  test::write_file(dir / "t.zip", test::raw_zip({RawZipEntry::stored("a/", ""), file}));
  auto archive = ZipArchive::open(dir / "t.zip");
  ASSERT_TRUE(archive.has_value()) << archive.error().render();
  const ZipDirectory& directory = archive->directory();
  ASSERT_EQ(directory.entries().size(), 2u);
  const ZipRawEntry& raw = directory.entries()[1];
  EXPECT_EQ(directory.name(raw), "lib/app/x.txt");
  EXPECT_EQ(raw.method, 8);
  EXPECT_EQ(raw.size, 19u);
  EXPECT_EQ(raw.host_system(), 3);
  EXPECT_EQ(raw.external_attributes, 0100755u << 16);
  EXPECT_EQ(raw.local_header_offset, 30u + 2u);
  EXPECT_EQ(raw.data_offset, raw.local_header_offset + 30 + 13);
  EXPECT_EQ(archive->read_entry(1, 100).value(), "some text some text");
}

}  // namespace
}  // namespace kelvane
