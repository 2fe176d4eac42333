/*
 * Tests compute_content_tree, verify_package_contents and entry_mode. Archives come from
 * ZipBuilder or raw_zip, sometimes damaged afterwards by patching header fields or inverting data
 * bytes. The fixture writes each archive to a temporary file and turns the outcome into one
 * string, either the hex digest or the rendered error, so each case compares a single value. The
 * tests cover a known answer, case-insensitive comparison, name checks made before any content is
 * read, what the digest does and does not depend on, and archives that other extractors read
 * differently. They also cover failure ordering across thread counts and the known_digest and
 * content_sink hooks.
 */
#include "src/source/content_verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/digest.h"
#include "src/source/content_tree.h"
#include "support/raw_zip.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane {
namespace {

using test::TempDir;
using test::ZipBuilder;

// The digest an empty archive must give; it is also passed as a trusted checksum where only the
// failure matters.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Writes a little-endian field of the `occurrence`-th header with `signature` (0 = first).
std::string patch_field(std::string zip, std::string_view signature, int occurrence, std::size_t offset,
                        std::uint32_t value, int bytes) {
  // Each new search starts 4 bytes past the previous hit, so the same signature is not found
  // twice. A missing occurrence adds a nonfatal failure and leaves the archive unchanged. Byte b
  // of the field gets value >> 8b, the little-endian order ZIP uses.
  std::size_t at = zip.find(signature);
  for (int i = 0; i < occurrence && at != std::string::npos; ++i) at = zip.find(signature, at + 4);
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return zip;
  for (int b = 0; b < bytes; ++b) zip[at + offset + static_cast<std::size_t>(b)] = static_cast<char>(value >> (8 * b));
  return zip;
}

constexpr std::string_view kLocal("PK\x03\x04", 4);
constexpr std::string_view kCentral("PK\x01\x02", 4);

// The declared uncompressed size of entry `n`, in its local header and in the central directory.
std::string with_declared_size(std::string zip, int n, std::uint32_t size) {
  // The uncompressed size sits at offset 22 of a ZIP local header and at offset 24 of a central
  // directory header. Patching both keeps the two headers in agreement. The nth header of each
  // kind is assumed to belong to entry n.
  return patch_field(patch_field(std::move(zip), kLocal, n, 22, size, 4), kCentral, n, 24, size, 4);
}

// One byte of entry `n`'s stored data, `at` bytes past its start, inverted.
std::string with_flipped_data_byte(std::string zip, int n, std::size_t at) {
  // Entry n must exist, since header is not checked for npos.
  std::size_t header = zip.find(kLocal);
  for (int i = 0; i < n; ++i) header = zip.find(kLocal, header + 4);
  const auto u16 = [&](std::size_t p) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[p])) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip[p + 1])) << 8;
  };
  // Data starts after the 30-byte fixed local header plus the name length (at offset 26) and the
  // extra-field length (at offset 28). For example, a name "b" with no extra field puts the data
  // at header + 31.
  const std::size_t data = header + 30 + u16(header + 26) + u16(header + 28);
  // For a stored entry this breaks the CRC; for a deflated one it damages the compressed stream.
  zip[data + at] = static_cast<char>(~zip[data + at]);
  return zip;
}

// Every digest_of call rewrites the same p.nupkg. verify writes under the name that its one-entry
// trusted map is keyed by, so the lookup succeeds and the content comparison is reached.
class ContentVerification : public ::testing::Test {
 protected:
  // The content tree digest of an archive, or the first failure's text.
  std::string digest_of(const std::string& zip, unsigned threads = 1) {
    test::write_file(dir_ / "p.nupkg", zip);
    ContentTreeOptions options;
    options.threads = threads;
    auto tree = compute_content_tree(dir_ / "p.nupkg", options);
    return tree ? tree->digest : tree.error().render();
  }

  Status verify(const std::string& zip, const std::string& expected) {
    test::write_file(dir_ / "App-1.0.0-full.nupkg", zip);
    return verify_package_contents(dir_ / "App-1.0.0-full.nupkg", "App-1.0.0-full.nupkg",
                                   {{"App-1.0.0-full.nupkg", expected}});
  }

  TempDir dir_;
};

// Entries of every kind the digest distinguishes; the expected digest was computed from this archive by
// an independent implementation (bench/content/anchor_content_tree.py, Python's zipfile and hashlib).
std::string known_answer_archive() {
  std::string data;
  // Bytes cycle 0 to 250, so the content is deterministic and compresses without being trivial.
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i % 251));
  // The entries mix a Unix executable, a Unix directory, MS-DOS attributes, a deflated 0644 file
  // and an empty file, which feed different rows of the entry_mode table.
  return ZipBuilder()
      .file("lib/app/run.sh", "#!/bin/sh\necho hi\n")
      .unix_mode(0100755)
      .directory("lib/")
      .attributes(kZipHostUnix, (040755u << 16) | 0x10)
      .file("App.nuspec", "<package/>", ZipCompression::Deflate)
      .attributes(kZipHostMsDos, 0x20)
      .file("lib/app/data.bin", data, ZipCompression::Deflate)
      .unix_mode(0100644)
      .file("readme.txt", "")
      .bytes();
}

// '2' is still a hex digit, so the last check fails on the content comparison rather than on
// parsing. Uppercase input passes, so letter case is ignored.
TEST_F(ContentVerification, MatchesAnIndependentlyComputedDigestInAnyLetterCase) {
  const std::string expected = "03bead3536bdc7d7cbdfd40159ab97d9f7b7e93ccb5ff21f9e7cb0f0c905110b";
  EXPECT_EQ(digest_of(known_answer_archive()), expected);
  EXPECT_EQ(digest_of(known_answer_archive(), 4), expected);
  EXPECT_TRUE(verify(known_answer_archive(), expected).has_value());
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify(known_answer_archive(), upper).has_value());
  upper[0] = '2';
  EXPECT_EQ(verify(known_answer_archive(), upper).error().render(), "Package content checksum mismatch");
}

// The first call reports the missing key and not the absent file, so the lookup comes before the
// file is opened. The second call's key is present, so it reaches the open and returns the OS
// error.
TEST_F(ContentVerification, MissingChecksumFailsWithoutOpeningTheFile) {
  auto result = verify_package_contents(dir_ / "absent.nupkg", "absent.nupkg", {{"other.nupkg", kEmptySha256}});
  EXPECT_EQ(result.error().render(), "Missing trusted content checksum");
  result = verify_package_contents(dir_ / "absent.nupkg", "absent.nupkg", {{"absent.nupkg", kEmptySha256}});
  EXPECT_EQ(result.error().render(),
            "Cannot open " + (dir_ / "absent.nupkg").string() + ": No such file or directory (os error 2)");
}

// An archive holding only a directory digests like an empty one because directories add no record.
TEST_F(ContentVerification, EmptyArchiveHasTheDigestOfEmptyInput) {
  EXPECT_EQ(digest_of(ZipBuilder().bytes()), kEmptySha256);
  EXPECT_EQ(digest_of(ZipBuilder().directory("docs/").bytes()), kEmptySha256);
}

TEST_F(ContentVerification, UnsafeNamesAreRefusedAndLookAlikesAccepted) {
  struct Case {
    std::string name;
    bool unsafe;
  };
  const Case cases[] = {
      {"../x", true},   {"a/../b", true},  {"./x", true},      {"/etc/x", true}, {"a\\b", true},  {"a/..", true},
      {"dir/./", true}, {"a..b/c", false}, {".hidden", false}, {"a//b", false},  {"dir/", false}, {"...", false},
  };
  // "ok.txt" gives every archive one valid entry as well. A 64-character result is a digest, since
  // error texts differ in length.
  for (const Case& c : cases) {
    const std::string result = digest_of(ZipBuilder().file("ok.txt", "1").file(c.name, "x").bytes());
    if (c.unsafe) {
      EXPECT_EQ(result, "Unsafe package entry") << c.name;
    } else {
      EXPECT_EQ(result.size(), 64u) << c.name << ": " << result;
    }
  }
  // A NUL inside a stored name is refused on opening (see below); the name check itself also refuses it.
  EXPECT_TRUE(is_unsafe_entry_name(std::string_view("a\0b", 3)));
  // An empty name is not refused by the name check.
  EXPECT_FALSE(is_unsafe_entry_name(""));
}

TEST_F(ContentVerification, NamesAreCheckedBeforeAnyContentIsRead) {
  // The first entry's content fails its CRC, but the later unsafe name or duplicate is reported.
  std::string bad_crc =
      test::replace_bytes(ZipBuilder().file("a", "hello").file("../b", "x").bytes(), "hello", "jello");
  EXPECT_EQ(digest_of(bad_crc), "Unsafe package entry");
  std::string twice = test::replace_bytes(
      ZipBuilder().file("a.txt", "hello").file("b.txt", "same").file("c.txt", "same").bytes(), "c.txt", "b.txt");
  EXPECT_EQ(digest_of(test::replace_bytes(twice, "hello", "jello")), "Duplicate package entry");
  // The duplicate is found with four threads as well.
  EXPECT_EQ(digest_of(twice, 4), "Duplicate package entry");
}

TEST_F(ContentVerification, DigestDependsOnNamesContentAndModesButNotOnOrderOrDirectories) {
  const std::string base = digest_of(ZipBuilder().file("a", "1").file("b/c", "2").bytes());
  EXPECT_EQ(digest_of(ZipBuilder().file("b/c", "2").file("a", "1").bytes()), base);
  EXPECT_EQ(digest_of(ZipBuilder().file("a", "1").directory("docs/").file("b/c", "2").bytes()), base);
  // An empty file adds a record, unlike a directory.
  EXPECT_NE(digest_of(ZipBuilder().file("a", "1").file("b/c", "2").file("docs/x", "").bytes()), base);
  EXPECT_EQ(digest_of(ZipBuilder().file("a", "1", ZipCompression::Deflate).file("b/c", "2").bytes()), base);

  const std::string exec = digest_of(ZipBuilder().file("a", "1").unix_mode(0100755).bytes());
  const std::string plain = digest_of(ZipBuilder().file("a", "1").unix_mode(0100644).bytes());
  EXPECT_NE(exec, plain);
  // A Unix entry with attributes 0 counts like one from any other system.
  EXPECT_EQ(digest_of(ZipBuilder().file("a", "1").attributes(kZipHostUnix, 0).bytes()),
            digest_of(ZipBuilder().file("a", "1").attributes(11, 0).bytes()));
}

// From the rows: any nonzero upper 16 bits are the mode whatever the host, as in 0x10000 giving 1.
// Otherwise only MS-DOS low bits are mapped: 0x20 gives 0100664, the 0x01 bit clears the write
// bits (0x21 gives 0100444), and 0x10 gives a directory (040775). Other hosts with zero upper bits
// give 0.
TEST(EntryMode, FollowsTheAttributeTable) {
  struct Case {
    std::uint32_t attributes;
    std::uint8_t host;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {0, kZipHostMsDos, 0},
      {0, kZipHostUnix, 0},
      {0100755u << 16, kZipHostUnix, 0100755},
      {0100644u << 16, 11, 0100644},
      {0x10000, kZipHostMsDos, 1},
      {0x20, kZipHostMsDos, 0100664},
      {0x21, kZipHostMsDos, 0100444},
      {0x10, kZipHostMsDos, 040775},
      {0x11, kZipHostMsDos, 040555},
      {0x20, kZipHostUnix, 0},
      {0xffff, 11, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_mode(c.attributes, c.host), c.mode) << c.attributes << " host " << int(c.host);
  }
}

TEST_F(ContentVerification, ReaderFailuresEndTheCall) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some compressible text\n";

  EXPECT_EQ(digest_of(test::replace_bytes(ZipBuilder().file("a", "hello").bytes(), "hello", "jello")),
            "Invalid checksum");
  std::string deflated = ZipBuilder().file("a", text, ZipCompression::Deflate).bytes();
  // Byte 200 lies inside the deflate stream, so zlib rejects it.
  EXPECT_EQ(digest_of(with_flipped_data_byte(deflated, 0, 200)), "Zlib error: data error");
  // A 300-byte prefix has no central directory.
  EXPECT_EQ(digest_of(deflated.substr(0, 300)), "Not a zip archive");
  // The reader itself refuses a stored entry whose sizes disagree; a deflated one is left to the length check.
  EXPECT_EQ(digest_of(with_declared_size(ZipBuilder().file("a", "hello").bytes(), 0, 4)), "Zip archive inconsistent");
  // Off by one in either direction, the deflated entry decodes fully and then fails the length
  // check.
  for (std::size_t declared : {text.size() - 1, text.size() + 1}) {
    EXPECT_EQ(digest_of(with_declared_size(deflated, 0, static_cast<std::uint32_t>(declared))),
              "Package entry size mismatch");
  }
}

// Archives an outside review made by hand: each one is read differently by another extractor than by a
// reader that rewrites names or trusts the central directory alone.
TEST_F(ContentVerification, RefusesWhatAnotherExtractorWouldReadDifferently) {
  using test::RawZipEntry;
  // A reader that took the Unicode path extra would see "safe.txt", but the entry is still
  // refused.
  RawZipEntry unicode = RawZipEntry::stored("../../evil.txt", "x");
  unicode.central_extra = test::unicode_path_extra("../../evil.txt", "safe.txt");
  RawZipEntry local = RawZipEntry::stored("a.txt", "x");
  // The local header's name differs from the central one and is unsafe.
  local.local_name = "../../../../x/evil";
  // The central header describes 3 bytes with the CRC of "hel", and the local header describes 5
  // with the CRC of "hello". Reading by the central record alone would succeed.
  RawZipEntry hel = RawZipEntry::stored("a.txt", "hello");
  hel.size = 3;
  hel.compressed_size = 3;
  hel.crc = test::zip_crc32("hel");
  hel.local_size = hel.local_compressed_size = 5;
  hel.local_crc = test::zip_crc32("hello");
  // All 20 central records share local offset 0, so one 1 MiB deflated record would be decoded 20
  // times.
  std::vector<RawZipEntry> bomb{RawZipEntry::deflated("lib/app/0", std::string(1 << 20, 'z'))};
  for (int i = 1; i < 20; ++i) {
    RawZipEntry copy = bomb.front();  // each central record points at the first local record
    copy.name = "lib/app/" + std::to_string(i);
    copy.local_offset = 0;
    bomb.push_back(copy);
  }
  // Mode 0120777 makes this a symbolic link. The second entry of that case lies beneath it.
  RawZipEntry link = RawZipEntry::stored("lib/app/link", "/Users/victim/Library/LaunchAgents");
  link.unix_mode(0120777);

  struct Case {
    std::string zip;
    std::string error;
  };
  const Case cases[] = {
      {test::raw_zip({RawZipEntry::stored(std::string("evil\0.txt", 9), "x")}), "Unsafe package entry"},
      {test::raw_zip({unicode}), "Unsafe package entry"},
      {test::raw_zip({local}), "Unsafe package entry"},
      {test::raw_zip({hel}), "Package entry size mismatch"},
      {test::raw_zip(bomb), "Package entries overlap"},
      {test::raw_zip({link, RawZipEntry::stored("lib/app/link/evil.plist", "x")}),
       "Package entry inside a symbolic link: lib/app/link/evil.plist"},
      {test::raw_zip({RawZipEntry::stored("lib/app/x\xC0\xAF", "x")}), "Package entry name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_of(c.zip), c.error);
    // verify fails with the same text, which shows the structural checks come before any checksum
    // comparison.
    EXPECT_EQ(verify(c.zip, kEmptySha256).error().render(), c.error);
  }
}

TEST_F(ContentVerification, FirstFailureInNameOrderWinsWhateverTheThreads) {
  // "m" fails its size check and "x" its CRC; whichever has the smaller name is reported.
  const std::string big(200000, 'q');
  // The two tuples swap which name carries which damage. "a" and "z" hold 200000 bytes each, so a
  // later-named failure can be found first on another thread, yet the name-earlier one must be
  // reported.
  for (const auto& [lie, flip, expected] :
       {std::tuple{"m", "x", "Package entry size mismatch"}, std::tuple{"x", "m", "Invalid checksum"}}) {
    ZipBuilder builder;
    builder.file("a", big).file(lie, "size", ZipCompression::Deflate).file(flip, "crc!").file("z", big);
    std::string zip = builder.bytes();
    // Indices follow builder order (a, lie, flip, z). Entry 1 declares 3 bytes but decodes to 4,
    // and entry 2's byte 1 is inverted.
    zip = with_declared_size(std::move(zip), 1, 3);
    zip = with_flipped_data_byte(std::move(zip), 2, 1);
    for (unsigned threads : {1u, 2u, 8u}) EXPECT_EQ(digest_of(zip, threads), expected) << threads;
  }
}

TEST_F(ContentVerification, KnownDigestsStandForTheirEntriesWhichAreThenNotRead) {
  // "b" has a damaged CRC-32: reading it fails, so a tree that succeeds did not read it.
  ZipBuilder builder;
  builder.file("a", "first").file("b", "second").file("c", "third");
  // Byte 0 of "b" is inverted, so any read of "b" fails.
  const std::string zip = with_flipped_data_byte(builder.bytes(), 1, 0);
  const std::string intact = ZipBuilder().file("a", "first").file("b", "second").file("c", "third").bytes();
  const std::string expected = digest_of(intact);
  ASSERT_EQ(digest_of(zip), "Invalid checksum");

  test::write_file(dir_ / "p.nupkg", zip);
  auto archive = ZipArchive::open(dir_ / "p.nupkg");
  ASSERT_TRUE(archive.has_value());
  const std::string second = sha256_raw("second");
  for (unsigned threads : {1u, 3u}) {
    std::vector<std::uint64_t> asked;
    std::mutex mutex;
    ContentTreeOptions options;
    options.threads = threads;
    // The callback can run on several threads, hence the mutex. asked is sorted afterwards because
    // the call order varies, and it must list each index exactly once.
    options.known_digest = [&](std::uint64_t index) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      asked.push_back(index);
      // The raw digest of b's intact content stands in for reading it, so the tree equals the
      // intact archive's.
      if (index == 1) return second;
      return std::nullopt;
    };
    auto tree = compute_content_tree(*archive, options);
    ASSERT_TRUE(tree.has_value()) << tree.error().render();
    EXPECT_EQ(tree->digest, expected);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 2}));
  }

  // A known digest is taken as it is: a wrong one gives another tree.
  ContentTreeOptions wrong;
  wrong.known_digest = [](std::uint64_t index) -> std::optional<std::string> {
    // This is not a's content digest, and it is used without checking.
    if (index == 0) return std::string(32, '\0');
    return std::nullopt;
  };
  auto tree = compute_content_tree(dir_ / "p.nupkg", wrong);
  // Only index 0 is supplied, so "b" is read.
  ASSERT_FALSE(tree.has_value());  // "b" is still read and still fails
  EXPECT_EQ(tree.error().render(), "Invalid checksum");
  test::write_file(dir_ / "p.nupkg", intact);
  auto other = compute_content_tree(dir_ / "p.nupkg", wrong);
  ASSERT_TRUE(other.has_value());
  // The intact archive succeeds but digests differently, so the supplied value entered the tree
  // unchecked.
  EXPECT_NE(other->digest, expected);
}

TEST_F(ContentVerification, ContentSinksGetTheContentOfTheEntriesTheyAreGivenFor) {
  // "big" spans several decoder blocks; "c" is deflated.
  const std::string big(600000, 'x');
  const std::string zip = ZipBuilder()
                              .file("a", "first")
                              .file("big", big, ZipCompression::Deflate)
                              .file("c", "third", ZipCompression::Deflate)
                              .bytes();
  const std::string expected = digest_of(zip);
  test::write_file(dir_ / "p.nupkg", zip);
  auto archive = ZipArchive::open(dir_ / "p.nupkg");
  ASSERT_TRUE(archive.has_value());
  for (unsigned threads : {1u, 3u}) {
    std::map<std::uint64_t, std::string> kept;
    std::mutex mutex;
    ContentTreeOptions options;
    options.threads = threads;
    options.content_sink = [&](std::uint64_t index) -> Result<ContentTreeOptions::ContentSink> {
      // An empty sink delivers nothing for its entry, which is why "a" is absent from kept.
      if (index == 0) return ContentTreeOptions::ContentSink{};
      std::lock_guard lock(mutex);
      std::string& content = kept[index];
      // The lambda holds a reference to a map element; std::map references stay valid across
      // inserts, so each sink appends without the lock.
      return [&content](std::span<const std::byte> block) -> Status {
        content.append(reinterpret_cast<const char*>(block.data()), block.size());
        return {};
      };
    };
    auto tree = compute_content_tree(*archive, options);
    ASSERT_TRUE(tree.has_value()) << tree.error().render();
    EXPECT_EQ(tree->digest, expected);
    // Sinks get the decoded bytes in order across blocks: all 600000 of "big", and "third"
    // uncompressed.
    EXPECT_EQ(kept, (std::map<std::uint64_t, std::string>{{1, big}, {2, "third"}})) << threads;
  }

  // Either function's error ends the computation with that error.
  ContentTreeOptions refusing;
  refusing.content_sink = [](std::uint64_t index) -> Result<ContentTreeOptions::ContentSink> {
    // A failure from the factory ends the computation with its own text.
    if (index == 2) return fail("Cannot keep c");
    return [](std::span<const std::byte>) -> Status { return {}; };
  };
  auto refused = compute_content_tree(*archive, refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().render(), "Cannot keep c");
  ContentTreeOptions failing;
  failing.content_sink = [](std::uint64_t) -> Result<ContentTreeOptions::ContentSink> {
    // A failure from the sink ends the computation the same way.
    return [](std::span<const std::byte>) -> Status { return fail("Disk full"); };
  };
  auto failed = compute_content_tree(*archive, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().render(), "Disk full");
}

}  // namespace
}  // namespace kelvane
