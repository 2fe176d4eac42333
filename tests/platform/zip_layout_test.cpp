/*
 * Runs check_package_layout on archives built from raw entries and compares the error it reports.
 * link makes a stored entry whose content is the target and whose Unix mode marks it as a symbolic
 * link. layout_error opens the archive and returns either the layout error or "", prefixing open
 * failures with "open: ". The cases cover links kept inside lib/app/, entries under a link,
 * targets that leave lib/app/ directly or through other links, loops, invalid targets, the order
 * in which problems are reported, and the name-sorted index list.
 */
#include "platform/zip_layout.h"

#include <gtest/gtest.h>

#include "support/raw_zip.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using test::RawZipEntry;
using test::TempDir;

RawZipEntry link(std::string name, std::string target) {
  RawZipEntry e = RawZipEntry::stored(std::move(name), std::move(target));
  // 0120777 is the symbolic-link file type with every permission bit set; the layout check takes
  // the entry as a link from this mode.
  e.unix_mode(0120777);
  return e;
}

RawZipEntry file(std::string name) { return RawZipEntry::stored(std::move(name), "content"); }

// The layout check's error, or "" when the layout is safe.
std::string layout_error(const std::vector<RawZipEntry>& entries) {
  TempDir dir;
  test::write_file(dir / "t.zip", test::raw_zip(entries));
  auto archive = ZipArchive::open(dir / "t.zip");
  // The prefix keeps failures to open apart from failures of the layout check itself.
  if (!archive) return "open: " + archive.error().render();
  auto layout = check_package_layout(*archive);
  return layout ? "" : layout.error().render();
}

TEST(PackageLayout, SymbolicLinks) {
  struct Case {
    std::vector<RawZipEntry> entries;
    std::string error;
  };
  // The doubled-slash rows show that lib/app//link and lib/app/link count as the same path, while
  // the error still quotes the name as stored.
  const Case cases[] = {
      // Links inside the tree, as frameworks have them.
      {{link("lib/app/Fw.framework/Versions/Current", "A"), file("lib/app/Fw.framework/Versions/A/Fw"),
        link("lib/app/Fw.framework/Fw", "Versions/Current/Fw")},
       ""},
      {{link("lib/app/a/b", "../c/./d"), link("lib/app/top", ".")}, ""},
      // A file written through a link.
      {{link("lib/app/link", "/Users/victim/Library/LaunchAgents"), file("lib/app/link/evil.plist")},
       "Package entry inside a symbolic link: lib/app/link/evil.plist"},
      {{file("lib/app//link/evil.plist"), link("lib/app/link", "sub")},
       "Package entry inside a symbolic link: lib/app//link/evil.plist"},
      {{link("lib/app/link", "sub"), RawZipEntry::stored("lib/app/link/", "")},
       "Package entry inside a symbolic link: lib/app/link/"},
      {{link("lib/app/link", "a"), link("lib/app//link", "b")}, "Package entry inside a symbolic link: lib/app/link"},
      // Targets that leave lib/app/.
      {{link("lib/app/link", "/etc/passwd")}, "Package link points outside lib/app/: lib/app/link"},
      {{link("lib/app/link", "../../../../etc")}, "Package link points outside lib/app/: lib/app/link"},
      {{link("lib/app/link", "..")}, "Package link points outside lib/app/: lib/app/link"},
      {{link("lib/app/a/link", "../../app/x")}, "Package link points outside lib/app/: lib/app/a/link"},
      {{link("lib/other/link", "x")}, "Package link points outside lib/app/: lib/other/link"},
      {{link("link", "lib/app/x")}, "Package link points outside lib/app/: link"},
      // Each target stays inside on its own; followed through the other link, the second one leaves.
      {{link("lib/app/Contents/A", ".."), link("lib/app/B", "Contents/A/..")},
       "Package link points outside lib/app/: lib/app/B"},
      // Links that lead to each other are a loop, not a place.
      {{link("lib/app/x", "y"), link("lib/app/y", "x")}, "Package link points outside lib/app/: lib/app/x"},
      // Targets no link may have.
      {{link("lib/app/link", "")}, "Package link target is invalid: lib/app/link"},
      {{link("lib/app/link", std::string("a\0b", 3))}, "Package link target is invalid: lib/app/link"},
      {{link("lib/app/link", std::string(1025, 'a'))}, "Package link target is invalid: lib/app/link"},
  };
  // The first entry's name labels a failing row.
  for (const Case& c : cases) EXPECT_EQ(layout_error(c.entries), c.error) << c.entries.front().name;
}

TEST(PackageLayout, EntriesAreCheckedInDirectoryOrderBeforeLinks) {
  RawZipEntry unreadable = file("b");
  // Setting both the central and the local method keeps the headers in agreement, so the archive
  // opens and only the layout check meets method 12.
  unreadable.method = 12;
  unreadable.local_method = 12;
  struct Case {
    std::vector<RawZipEntry> entries;
    std::string error;
  };
  // An unsupported method, an unsafe name or a duplicate is reported for whichever such entry
  // comes first in directory order. An unsafe name is reported ahead of a link target that leaves
  // lib/app/.
  const Case cases[] = {
      {{file("a"), unreadable, file("../x")}, "Unsupported compression method 12"},
      {{file("a"), file("../x"), unreadable}, "Unsafe package entry"},
      {{file("a"), file("a"), file("../x")}, "Duplicate package entry"},
      {{file("a"), file("../x"), file("a")}, "Unsafe package entry"},
      {{link("lib/app/l", "/etc"), file("../x")}, "Unsafe package entry"},
  };
  for (const Case& c : cases) EXPECT_EQ(layout_error(c.entries), c.error);
}

TEST(PackageLayout, GivesTheEntriesInNameOrder) {
  TempDir dir;
  test::write_file(dir / "t.zip", test::raw_zip({file("b"), file("a/"), file("a"), file("B")}));
  auto archive = ZipArchive::open(dir / "t.zip");
  ASSERT_TRUE(archive.has_value());
  auto layout = check_package_layout(*archive);
  ASSERT_TRUE(layout.has_value());
  // by_name lists directory indices sorted by name bytes. "B" sorts before "a", "a" before "a/",
  // and "a/" before "b", so the entries at indices 3, 2, 1 and 0 come out in that order.
  EXPECT_EQ(layout->by_name, (std::vector<std::uint32_t>{3, 2, 1, 0}));
}

}  // namespace
}  // namespace kelvane
