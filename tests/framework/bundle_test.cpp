/*
 * Tests reading package manifests, from XML text and from zip packages, and finding full packages
 * in a directory. write_package builds an archive from name and content pairs. PackageTest hands
 * the reader a sleeper that records each requested wait instead of sleeping, so retry delays are
 * checked without waiting. The listing tests mix usable and unusable files and check both the
 * result and its order.
 */
#include "framework/bundle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/zip_writer.h"
#include "support/temp_dir.h"

namespace kelvane::framework {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A manifest document; `extra` goes inside the metadata element after the id and version.
std::string manifest_xml(const std::string& id, const std::string& version, const std::string& extra = "") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package><metadata><id>" + id + "</id><version>" + version +
         "</version>" + extra + "</metadata></package>";
}

// The ASSERTs only return from this helper; the calling test carries on, and any failure is still
// reported.
void write_package(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                   ZipCompression compression = ZipCompression::Deflate) {
  auto writer = ZipWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().render();
  ZipEntryOptions options;
  options.compression = compression;
  for (const auto& [name, content] : entries) {
    auto added = writer->add_bytes(name, content, options);
    ASSERT_TRUE(added.has_value()) << added.error().render();
  }
  auto done = writer->finish();
  ASSERT_TRUE(done.has_value()) << done.error().render();
}

struct ParseCase {
  const char* name;
  std::string xml;
  // The expected id, version and title default to empty; `field` is a pointer to one more
  // PackageManifest string to compare with field_value.
  std::string error;  // the display text; empty when the manifest is accepted
  std::string id = {};
  std::string version = {};
  std::string title = {};
  std::string PackageManifest::*field = nullptr;  // one more field to check
  std::string field_value = {};
};

TEST(ParseManifest, StreamingRules) {
  const std::string missing_id = "This update package is invalid: Missing required manifest property: id.";
  const std::string missing_version = "This update package is invalid: Missing required manifest property: version.";
  const ParseCase cases[] = {
      {"basic", manifest_xml("App", "1.2.3"), "", "App", "1.2.3", "App"},
      {"nested id wins, only the innermost name counts",
       "<package><metadata><id>App</id><version>1.0.0</version><dependencies><group><dependency><id>Dep</id>"
       "</dependency></group></dependencies></metadata></package>",
       "", "Dep", "1.0.0", "Dep"},
      {"surrounding whitespace is kept", manifest_xml("\n    App\n  ", "1.0.0"), "", "\n    App\n  ", "1.0.0",
       "\n    App\n  "},
      {"entities expanded, pieces joined",
       manifest_xml("App", "1.0.0", "<description>a &amp; b&#10;c &lt;d&gt;</description>"), "", "App", "1.0.0", "App",
       &PackageManifest::description, "a & b\nc <d>"},
      {"a CDATA section is a piece of its own (the last piece wins)",
       "<package><id>App</id><version>1.0.0</version><releaseNotes>before<![CDATA[<b>bold</b>]]></releaseNotes>"
       "</package>",
       "", "App", "1.0.0", "App", &PackageManifest::release_notes, "<b>bold</b>"},
      {"text after a CDATA section replaces it",
       "<package><id>App</id><version>1.0.0</version><releaseNotesHtml><![CDATA[x]]>after</releaseNotesHtml>"
       "</package>",
       "", "App", "1.0.0", "App", &PackageManifest::release_notes_html, "after"},
      {"whitespace-only text does not replace a value",
       "<package><id>App</id><version>1.0.0</version><title>T</title><title>  \n\t</title></package>", "", "App",
       "1.0.0", "T"},
      {"a repeated element keeps its last value",
       "<package><id>A</id><id>B</id><version>1.0.0</version><version>2.0.0-rc.1+7</version></package>", "", "B",
       "2.0.0-rc.1+7", "B"},
      {"comments are skipped without splitting text", manifest_xml("Ap<!-- note -->p", "1.0.0"), "", "App", "1.0.0",
       "App"},
      {"prefixes are ignored, undeclared ones too",
       "<ns:package xmlns:ns=\"urn:x\"><ns:metadata><ns:id>App</ns:id><nuspec:version>1.0.0</nuspec:version>"
       "</ns:metadata></ns:package>",
       "", "App", "1.0.0", "App"},
      {"shortcutAumid fills shortcutAmuid",
       manifest_xml("App", "1.0.0", "<shortcutAmuid>first</shortcutAmuid><shortcutAumid>second</shortcutAumid>"), "",
       "App", "1.0.0", "App", &PackageManifest::shortcut_amuid, "second"},
      {"shortcutAmuid later wins",
       manifest_xml("App", "1.0.0", "<shortcutAumid>first</shortcutAumid><shortcutAmuid>second</shortcutAmuid>"), "",
       "App", "1.0.0", "App", &PackageManifest::shortcut_amuid, "second"},
      {"malformed after the values: what was read stands",
       "<package><metadata><id>App</id><version>1.0.0</version><title>T</title><oops></metadata><os>never</os>", "",
       "App", "1.0.0", "T", &PackageManifest::os, ""},
      {"malformed end tag right after a value: the value stands",
       "<package><id>App</id><title>T</title><version>1.0.0</versio></package>", "", "App", "1.0.0", "T"},
      {"unfinished end tag right after a value: the value stands", "<package><version>1.0.0</version><id>App</id", "",
       "App", "1.0.0", "App"},
      {"a value with an entity, then a bad tag", manifest_xml("App", "1.0.0", "<title>a &amp; b</titl>"), "", "App",
       "1.0.0", "a & b"},
      {"a value the fault cuts short is not kept", "<package><version>1.0.0</version><id>App & Co</id></package>",
       missing_id},
      {"nor one cut by a forbidden byte", "<package><id>App</id><version>1.0.0\x01</version></package>",
       missing_version},
      {"an explicit 0.0.0 is a missing version", manifest_xml("App", "0.0.0"), missing_version},
      {"0.0.0 with build metadata is a version", manifest_xml("App", "0.0.0+b"), "", "App", "0.0.0+b", "App"},
      {"no version", "<package><id>App</id></package>", missing_version},
      {"no id", "<package><version>1.0.0</version></package>", missing_id},
      {"empty id element", manifest_xml("", "1.0.0"), missing_id},
      {"not XML at all", "garbage", missing_id},
      {"spaces around the version", manifest_xml("App", " 1.2.3 "),
       "Semver parse error: Invalid semantic version ' 1.2.3 ': major version number ' 1' is not a number"},
      {"a bad version stops reading before the id check", "<package><version>1.2</version><id>App</id></package>",
       "Semver parse error: Invalid semantic version '1.2': expected exactly three version numbers "
       "(major.minor.patch)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_manifest(c.xml);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->version.to_string(), c.version);
    EXPECT_EQ(m->title, c.title);
    if (c.field) {
      // Reads the extra field through the pointer to member.
      EXPECT_EQ((*m).*(c.field), c.field_value);
    }
  }
}

TEST(ParseManifest, FillsEveryField) {
  std::string xml = "<package><metadata>";
  // All sixteen element names are given, each with the value "v-" followed by its name, so every
  // field can be told apart.
  const char* names[] = {"id",
                         "version",
                         "title",
                         "authors",
                         "description",
                         "machineArchitecture",
                         "runtimeDependencies",
                         "mainExe",
                         "os",
                         "osMinVersion",
                         "channel",
                         "shortcutLocations",
                         "shortcutAmuid",
                         "releaseNotes",
                         "releaseNotesHtml",
                         "splashProgressColor"};
  for (const char* name : names) {
    // Only the version needs a real semantic version, here with both a prerelease and build
    // metadata.
    const std::string value = std::string(name) == "version" ? "4.5.6-beta+exp.sha" : std::string("v-") + name;
    xml += std::string("<") + name + ">" + value + "</" + name + ">";
  }
  xml += "</metadata></package>";

  auto m = parse_manifest(xml);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  PackageManifest expected{
      .id = "v-id",
      .version = *parse_version("4.5.6-beta+exp.sha"),
      .title = "v-title",
      .authors = "v-authors",
      .description = "v-description",
      .machine_architecture = "v-machineArchitecture",
      .runtime_dependencies = "v-runtimeDependencies",
      .main_exe = "v-mainExe",
      .os = "v-os",
      .os_min_version = "v-osMinVersion",
      .channel = "v-channel",
      .shortcut_locations = "v-shortcutLocations",
      .shortcut_amuid = "v-shortcutAmuid",
      .release_notes = "v-releaseNotes",
      .release_notes_html = "v-releaseNotesHtml",
      .splash_progress_color = "v-splashProgressColor",
  };
  EXPECT_EQ(*m, expected);
}

TEST(ParseManifest, JoinsTextThatTheReaderDeliversInManyChunks) {
  // Long text with many lines and references reaches the reader in many small chunks.
  std::string notes;
  // 20000 lines, each holding an entity, which the reader delivers in many pieces that have to be
  // joined in order.
  for (int i = 0; i < 20000; ++i) notes += "line " + std::to_string(i) + " &amp; more\n";
  std::string expected;
  for (int i = 0; i < 20000; ++i) expected += "line " + std::to_string(i) + " & more\n";
  auto m = parse_manifest(manifest_xml("App", "1.0.0", "<releaseNotes>" + notes + "</releaseNotes>"));
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->release_notes.size(), expected.size());
  EXPECT_TRUE(m->release_notes == expected);  // not EXPECT_EQ: a mismatch would print megabytes
}

class PackageTest : public ::testing::Test {
 protected:
  // Appends each requested wait to waits_ instead of sleeping.
  Sleeper recording_sleeper() {
    return [this](milliseconds wait) { waits_.push_back(wait); };
  }
  test::TempDir tmp_;
  std::vector<milliseconds> waits_;
};

TEST_F(PackageTest, ReadsTheFirstEntryEndingInNuspecWhereverItIs) {
  const fs::path pkg = tmp_ / "App-1.0.0-full.nupkg";
  // The suffix match is case-sensitive, so "lib/App.NUSPEC" is skipped and meta/App.nuspec, the
  // first match, wins over Other.nuspec.
  write_package(pkg, {{"lib/App.NUSPEC", manifest_xml("Upper", "9.0.0")},
                      {"Contents/MacOS/game", "binary"},
                      {"meta/App.nuspec", manifest_xml("App", "1.0.0")},
                      {"Other.nuspec", manifest_xml("Other", "2.0.0")}});
  auto m = read_package_manifest(pkg);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->id, "App");
  EXPECT_EQ(m->version.to_string(), "1.0.0");
}

TEST_F(PackageTest, ReportsWhyAPackageCannotBeRead) {
  const fs::path upper = tmp_ / "upper.nupkg";
  // Neither "App.NUSPEC" nor "x.nuspec.txt" ends in ".nuspec", so no manifest is found.
  write_package(upper, {{"App.NUSPEC", manifest_xml("App", "1.0.0")}, {"x.nuspec.txt", "x"}});
  const fs::path not_zip = tmp_ / "not.nupkg";
  test::write_file(not_zip, "this is not an archive");
  const fs::path latin1 = tmp_ / "latin1.nupkg";
  // The 0xE9 byte on its own is not valid UTF-8.
  write_package(latin1, {{"App.nuspec", "<package><id>Caf\xe9</id><version>1.0.0</version></package>"}});
  const fs::path corrupt = tmp_ / "corrupt.nupkg";
  // Stored compression keeps the manifest text verbatim in the file, so the name can be found and
  // changed.
  write_package(corrupt, {{"App.nuspec", manifest_xml("CorruptMe", "1.0.0")}}, ZipCompression::Stored);
  std::string bytes = test::read_file(corrupt);
  const auto at = bytes.find("CorruptMe");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // same length, so only the CRC-32 can notice
  test::write_file(corrupt, bytes);

  const std::pair<fs::path, std::string> cases[] = {
      {upper, "This update package is invalid: No .nuspec manifest found."},
      {not_zip, "Zip error: Not a zip archive"},
      {latin1, "IO error: The package manifest is not valid UTF-8"},
      {corrupt, "Zip error: Invalid checksum"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path.filename().string());
    auto m = read_package_manifest(path, recording_sleeper());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().display(), message);
  }
  EXPECT_TRUE(waits_.empty());  // only opening the file is retried
}

TEST_F(PackageTest, RetriesOpeningAMissingFile) {
  const fs::path missing = tmp_ / "gone.nupkg";
  auto m = read_package_manifest(missing, recording_sleeper());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().display(), "IO error: " + missing.string() + ": No such file or directory (os error 2)");
  // A missing file is retried after 333, 666 and 1000 ms before the open error is returned.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(333), milliseconds(666), milliseconds(1000)}));
}

TEST_F(PackageTest, ListsUsableFullPackagesInNameOrder) {
  const fs::path dir = tmp_ / "packages";
  fs::create_directory(dir);
  write_package(dir / "b-full.nupkg", {{"App.nuspec", manifest_xml("App", "2.0.0")}});
  write_package(dir / "a-full.nupkg", {{"App.nuspec", manifest_xml("App", "1.0.0")}});
  write_package(dir / "c-delta.nupkg", {{"App.nuspec", manifest_xml("App", "3.0.0")}});
  write_package(dir / "d-full.nupkg", {{"readme.txt", "no manifest"}});
  write_package(dir / "e-full.nupkg", {{"App.nuspec", manifest_xml("App", "0.0.0")}});
  test::write_file(dir / "f-full.nupkg", "garbage");
  write_package(dir / "g-full.nupkg.partial", {{"App.nuspec", manifest_xml("App", "4.0.0")}});

  // Only a-full and b-full count: c is a delta, d has no manifest, e's 0.0.0 counts as no version,
  // f is not a zip and g ends in ".partial"; the result is ordered by name.
  auto listed = list_local_full_packages(dir);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, dir / "a-full.nupkg");
  EXPECT_EQ(listed[0].manifest.version.to_string(), "1.0.0");
  EXPECT_EQ(listed[1].path, dir / "b-full.nupkg");
  EXPECT_EQ(listed[1].manifest.version.to_string(), "2.0.0");
}

TEST_F(PackageTest, EmptyMissingDeltaOnlyAndPatternLikeDirectoriesListNothing) {
  // "[ab]" stays empty, so a name read as a pattern and matched against "a" or "b" would wrongly
  // find packages; "missing" is never created.
  for (const char* name : {"empty", "deltas", "a", "b", "[ab]"}) fs::create_directory(tmp_ / name);
  write_package(tmp_ / "deltas" / "App-2.0.0-delta.nupkg", {{"App.nuspec", manifest_xml("App", "2.0.0")}});
  write_package(tmp_ / "a" / "App-1.0.0-full.nupkg", {{"App.nuspec", manifest_xml("App", "1.0.0")}});
  write_package(tmp_ / "b" / "App-1.0.0-full.nupkg", {{"App.nuspec", manifest_xml("App", "1.0.0")}});
  for (const char* name : {"empty", "missing", "deltas", "[ab]"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(list_local_full_packages(tmp_ / name).empty());
    EXPECT_FALSE(latest_local_full_package(tmp_ / name).has_value());
  }
}

TEST_F(PackageTest, LatestIsTheGreatestVersionAndTheLastListedAmongEquals) {
  const fs::path dir = tmp_ / "packages";
  fs::create_directory(dir);
  const std::pair<const char*, const char*> packages[] = {
      {"App-a-full.nupkg", "2.0.0"},       {"App-b-full.nupkg", "10.0.0-rc.1"}, {"App-c-full.nupkg", "9.9.9"},
      {"App-d-full.nupkg", "10.0.0-rc.1"}, {"App-e-full.nupkg", "10.0.0-beta"},
  };
  for (const auto& [name, version] : packages) {
    write_package(dir / name, {{"App.nuspec", manifest_xml("App", version)}});
  }
  // 10.0.0-rc.1 beats 9.9.9 and 10.0.0-beta; b and d are equal, and d, listed later, is the one
  // returned.
  auto latest = latest_local_full_package(dir);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->path, dir / "App-d-full.nupkg");
  EXPECT_EQ(latest->manifest.version.to_string(), "10.0.0-rc.1");
}

}  // namespace
}  // namespace kelvane::framework
