// The release tool: packing, deltas and their application, feeds, and the way from a folder to a package
// the updater accepts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/bundle.h"
#include "platform/digest.h"
#include "platform/zip_archive.h"
#include "src/source/content_tree.h"
#include "src/source/content_verification.h"
#include "src/trust/config.h"
#include "src/trust/feed.h"
#include "support/dev_key.h"
#include "support/raw_zip.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "tools/release/delta.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_program;
using test::TempDir;

// A 40-hex-digit commit, used both as the required backend commit and as every package's source
// commit.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

// Runs the release executable that the build names as KELVANE_RELEASE_EXE.
test::RunResult release(const std::vector<std::string>& args) { return run_program(KELVANE_RELEASE_EXE, args); }

void put(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
  // Sets the mode explicitly, so the modes that later tests check do not depend on the umask.
  fs::permissions(path, mode);
}

// An application folder for version `n`: some files stay, one changes, one goes, one comes.
fs::path make_app(const TempDir& dir, int n) {
  const fs::path app = dir / ("app" + std::to_string(n));
  // The only executable file; its 0755 mode must reach the package.
  put(app / "Contents/MacOS/KelvanesGame", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  // 70000 identical bytes in every version, so this content never changes between versions.
  put(app / "Contents/Resources/stays.dat", std::string(70000, 's'));
  put(app / "Contents/Resources/changes.txt", "version " + std::to_string(n) + "\n");
  // A file unique to each version, so a delta between two versions both adds a file and removes
  // one.
  put(app / ("Contents/Resources/only-in-" + std::to_string(n) + ".txt"), "only " + std::to_string(n));
  // From version 2 on, only the mode of stays.dat changes, so a delta must still carry the file
  // even though its bytes match.
  if (n >= 2) fs::permissions(app / "Contents/Resources/stays.dat", fs::perms(0600));  // a mode change
  // An empty folder whose name depends on the version, which makes a delta add and remove folders
  // as well as files.
  fs::create_directories(app / ("Contents/Empty" + std::to_string(n)));
  return app;
}

fs::path pack(const TempDir& dir, int n, const fs::path& out) {
  fs::create_directories(out);
  // The title contains an apostrophe and angle brackets, and the manifest must give it back
  // unchanged.
  auto result = release({"pack", "--app-dir", make_app(dir, n).string(), "--id", "Kelvanes", "--version",
                         std::to_string(n) + ".0.0", "--title", "Kelvane's <Game>", "--channel", "stable",
                         "--output-dir", out.string()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // A successful pack writes nothing to stderr.
  EXPECT_EQ(result.err, "");
  // The package name is built as id-version-full.nupkg.
  return out / ("Kelvanes-" + std::to_string(n) + ".0.0-full.nupkg");
}

std::string tree_of(const fs::path& package) {
  auto tree = compute_content_tree(package);
  // On failure this records a test failure and yields an empty digest, so later comparisons fail
  // instead of dereferencing an empty result.
  EXPECT_TRUE(tree.has_value()) << tree.error().render();
  return tree ? tree->digest : "";
}

std::vector<std::string> entry_names(const fs::path& package) {
  auto archive = ZipArchive::open(package);
  EXPECT_TRUE(archive.has_value());
  std::vector<std::string> names;
  // The archive check in the loop condition stops it at once when the open failed.
  for (std::uint64_t i = 0; archive && i < archive->entry_count(); ++i) names.push_back(archive->entry(i)->name);
  return names;
}

TEST(ReleasePack, WritesTheManifestAndTheFolderInAFixedOrderWithModes) {
  TempDir dir;
  const fs::path package = pack(dir, 1, dir / "out");
  // The manifest comes first, then every folder (with a trailing slash) and every file in sorted
  // path order.
  EXPECT_EQ(
      entry_names(package),
      (std::vector<std::string>{"Kelvanes.nuspec", "lib/app/Contents/", "lib/app/Contents/Empty1/",
                                "lib/app/Contents/MacOS/", "lib/app/Contents/MacOS/KelvanesGame",
                                "lib/app/Contents/Resources/", "lib/app/Contents/Resources/changes.txt",
                                "lib/app/Contents/Resources/only-in-1.txt", "lib/app/Contents/Resources/stays.dat"}));
  auto tree = compute_content_tree(package);
  ASSERT_TRUE(tree.has_value());
  for (const ContentEntry& entry : tree->entries) {
    if (entry.name.ends_with("KelvanesGame")) {
      // The mode is a full Unix mode: 0100000 marks a regular file, and 0755 is the permission set
      // by put.
      EXPECT_EQ(entry.mode, 0100755u);
    }
    if (entry.name.ends_with("stays.dat")) {
      // In version 1, stays.dat keeps the default 0644.
      EXPECT_EQ(entry.mode, 0100644u);
    }
  }
  auto manifest = framework::read_package_manifest(package);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->id, "Kelvanes");
  EXPECT_EQ(manifest->version.to_string(), "1.0.0");
  EXPECT_EQ(manifest->title, "Kelvane's <Game>");
  EXPECT_EQ(manifest->channel, "stable");

  // Packing the same folder again gives the same bytes.
  const std::string first = read_file(package);
  pack(dir, 1, dir / "again");
  // Packing the same folder twice must give identical bytes, so nothing such as a current time may
  // reach the archive.
  EXPECT_EQ(read_file(dir / "again" / package.filename()), first);
}

TEST(ReleaseTool, BadInputIsOneLineAndStatusOne) {
  TempDir dir;
  const fs::path app = make_app(dir, 1);
  const fs::path package = pack(dir, 1, dir / "out");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"pack", "--app-dir", (dir / "nothing").string(), "--id", "A", "--version", "1.0.0"},
       "kelvane-release: Application folder " + (dir / "nothing").string() + " does not exist or is not a folder\n"},
      {{"pack", "--app-dir", app.string(), "--id", "A", "--version", "1.0"},
       "kelvane-release: " + parse_version("1.0").error().render() + "\n"},
      {{"pack", "--app-dir", app.string(), "--id", "A B", "--version", "1.0.0"},
       "kelvane-release: Package file name A B-1.0.0-full.nupkg is not allowed: use at most 200 ASCII letters, "
       "digits, '.', '_' or '-' (no build metadata)\n"},
      {{"pack", "--app-dir", app.string(), "--id", "A", "--version", "1.0.0", "--field", "color=red"},
       "kelvane-release: Unknown manifest field color\n"},
      {{"feed", "--minimum-client-version", "1.0.0", "--required-backend-commit", kCommit, "--source-commit", kCommit,
        "--output", (dir / "feed.json").string(), package.string(), package.string()},
       "kelvane-release: Duplicate package Kelvanes-1.0.0-full.nupkg\n"},
      {{"feed", "--minimum-client-version", "1.0.0", "--required-backend-commit", kCommit, "--output",
        (dir / "feed.json").string(), package.string()},
       "kelvane-release: Missing source commit\n"},
      {{"feed", "--minimum-client-version", "1.0.0", "--required-backend-commit", kCommit, "--source-commit", kCommit,
        "--output", (dir / "feed.json").string(), (dir / "Kelvanes-9.0.0-full.nupkg").string()},
       "kelvane-release: Cannot read " + (dir / "Kelvanes-9.0.0-full.nupkg").string() + ": " +
           framework::read_package_manifest(dir / "Kelvanes-9.0.0-full.nupkg", [](auto) {})
               .error()
               .to_error()
               .render() +
           "\n"},
  };
  // Each bad input gives exit status 1, exactly one line on stderr, and nothing on stdout.
  for (const Case& c : cases) {
    auto result = release(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.err;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // None of the failing feed cases may leave a feed file behind.
  EXPECT_FALSE(fs::exists(dir / "feed.json"));

  // A missing required option prints its own line and then the usage text, still with status 1.
  auto usage = release({"pack", "--id", "A"});
  EXPECT_EQ(usage.exit_status, 1);
  EXPECT_TRUE(usage.err.starts_with("kelvane-release: missing --app-dir\nusage:\n")) << usage.err;
}

TEST(ReleasePack, RefusesLinksOutOfTheFolderAndSetIdBits) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& app)> plant;
    std::string bad;  // the path the error names, below the folder
    std::string why;
  };
  // Three links that leave the folder (absolute, climbing four levels, and one level above the
  // root), plus setuid on a file and setgid on a folder.
  const Case cases[] = {
      {"absolute link", [](const fs::path& app) { fs::create_symlink("/etc/passwd", app / "Contents/passwd"); },
       "Contents/passwd", "its link target /etc/passwd is outside the application folder"},
      {"climbing link",
       [](const fs::path& app) { fs::create_symlink("../../../../etc", app / "Contents/Resources/etc"); },
       "Contents/Resources/etc", "its link target ../../../../etc is outside the application folder"},
      {"link just above the folder", [](const fs::path& app) { fs::create_symlink("../x", app / "top"); }, "top",
       "its link target ../x is outside the application folder"},
      {"setuid file", [](const fs::path& app) { ::chmod((app / "Contents/MacOS/KelvanesGame").c_str(), 04755); },
       "Contents/MacOS/KelvanesGame", "set-user-ID and set-group-ID bits are not allowed"},
      {"setgid folder", [](const fs::path& app) { ::chmod((app / "Contents/Resources").c_str(), 02755); },
       "Contents/Resources", "set-user-ID and set-group-ID bits are not allowed"},
  };
  // Each case gets a fresh folder, so the planted items never pile up across cases.
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path app = make_app(dir, 1);
    c.plant(app);
    auto result = release(
        {"pack", "--app-dir", app.string(), "--id", "A", "--version", "1.0.0", "--output-dir", (dir / "out").string()});
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, "kelvane-release: Cannot pack " + (app / c.bad).string() + ": " + c.why + "\n") << c.name;
    // A refused pack leaves no package behind.
    EXPECT_FALSE(fs::exists(dir / "out/A-1.0.0-full.nupkg")) << c.name;
  }

  // Links that stay inside, as frameworks use them, are packed as links.
  TempDir dir;
  const fs::path app = make_app(dir, 1);
  fs::create_directories(app / "Contents/Frameworks/Kit.framework/Versions/A");
  fs::create_symlink("A", app / "Contents/Frameworks/Kit.framework/Versions/Current");
  // This target resolves from Contents/Resources to app/MacOS/KelvanesGame, which does not exist
  // but lies inside the folder; a dangling link is accepted as long as its target stays within.
  fs::create_symlink("../../MacOS/KelvanesGame", app / "Contents/Resources/up");
  auto result = release(
      {"pack", "--app-dir", app.string(), "--id", "A", "--version", "1.0.0", "--output-dir", (dir / "out").string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  auto archive = ZipArchive::open(dir / "out/A-1.0.0-full.nupkg");
  ASSERT_TRUE(archive.has_value());
  std::vector<std::pair<std::string, std::string>> links;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    // The upper 16 bits of the external attributes hold the Unix mode, and S_IFMT picks out the
    // file type from it.
    if ((entry->external_attributes >> 16 & S_IFMT) == S_IFLNK) {
      // A link entry's data is its target text, read with a 1024-byte limit.
      links.emplace_back(entry->name, *archive->read_entry(i, 1024));
    }
  }
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{
                       {"lib/app/Contents/Frameworks/Kit.framework/Versions/Current", "A"},
                       {"lib/app/Contents/Resources/up", "../../MacOS/KelvanesGame"}}));
}

TEST(ReleaseDelta, HoldsOnlyWhatChangedAndRebuildsTheNewPackage) {
  TempDir dir;
  const fs::path v1 = pack(dir, 1, dir / "out");
  const fs::path v2 = pack(dir, 2, dir / "out");
  auto made = release({"delta", "--old", v1.string(), "--new", v2.string(), "--output-dir", (dir / "out").string()});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // A delta is named after the new version, with -delta in place of -full.
  const fs::path delta = dir / "out/Kelvanes-2.0.0-delta.nupkg";
  EXPECT_EQ(made.out, delta.string() + "\n");
  // Only the new folder, the changed, added and mode-changed files, the manifest and the delta
  // description are present; unchanged files and the existing folders are left out.
  EXPECT_EQ(
      entry_names(delta),
      (std::vector<std::string>{"Kelvanes.nuspec", "lib/app/Contents/Empty2/", "lib/app/Contents/Resources/changes.txt",
                                "lib/app/Contents/Resources/only-in-2.txt", "lib/app/Contents/Resources/stays.dat",
                                "kelvane-delta.json"}));
  auto archive = ZipArchive::open(delta);
  ASSERT_TRUE(archive.has_value());
  // Index 5 is kelvane-delta.json, the sixth and last entry listed above, read with a limit of 1
  // MiB.
  auto manifest = nlohmann::json::parse(*archive->read_entry(5, 1 << 20));
  EXPECT_EQ(manifest["Format"], 1);
  // BaseContentTree ties the delta to version 1's content, and ContentTree states the content that
  // applying it must produce.
  EXPECT_EQ(manifest["BaseContentTree"], tree_of(v1));
  EXPECT_EQ(manifest["ContentTree"], tree_of(v2));
  // Removed lists the paths that exist only in version 1.
  EXPECT_EQ(manifest["Removed"],
            (nlohmann::json{"lib/app/Contents/Empty1/", "lib/app/Contents/Resources/only-in-1.txt"}));

  // Applying the delta in-process must rebuild version 2's content tree and its manifest version.
  ASSERT_TRUE(release::apply_delta(v1, {delta}, dir / "patched.nupkg").has_value());
  EXPECT_EQ(tree_of(dir / "patched.nupkg"), tree_of(v2));
  auto patched_manifest = framework::read_package_manifest(dir / "patched.nupkg");
  ASSERT_TRUE(patched_manifest.has_value());
  EXPECT_EQ(patched_manifest->version.to_string(), "2.0.0");
}

TEST(ReleaseDelta, ChainsApplyInOrderAndOnlyToTheirBase) {
  TempDir dir;
  const fs::path v1 = pack(dir, 1, dir / "out");
  const fs::path v2 = pack(dir, 2, dir / "out");
  const fs::path v3 = pack(dir, 3, dir / "out");
  // Builds two deltas, one from 1 to 2 and one from 2 to 3.
  for (auto [from, to] : {std::pair{v1, v2}, std::pair{v2, v3}}) {
    ASSERT_EQ(release({"delta", "--old", from.string(), "--new", to.string(), "--output-dir", (dir / "d").string()})
                  .exit_status,
              0);
  }
  const std::string d2 = (dir / "d/Kelvanes-2.0.0-delta.nupkg").string();
  const std::string d3 = (dir / "d/Kelvanes-3.0.0-delta.nupkg").string();
  // Deltas are applied in the order given on the command line, each one to the previous result.
  auto patched =
      release({"patch", "--old", v1.string(), "--output", (dir / "v3.partial").string(), "--delta", d2, "--delta", d3});
  ASSERT_EQ(patched.exit_status, 0) << patched.err;
  EXPECT_EQ(tree_of(dir / "v3.partial"), tree_of(v3));

  // The 3.0.0 delta's base is version 2, so applying it straight to version 1 is refused and
  // nothing is written.
  auto wrong = release({"patch", "--old", v1.string(), "--output", (dir / "x.nupkg").string(), "--delta", d3});
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.err, "kelvane-release: Delta Kelvanes-3.0.0-delta.nupkg does not apply to this package\n");
  EXPECT_FALSE(fs::exists(dir / "x.nupkg"));

  // The new package must have a strictly greater version than the old one.
  auto backwards = release({"delta", "--old", v2.string(), "--new", v1.string(), "--output-dir", dir.path().string()});
  EXPECT_EQ(backwards.err, "kelvane-release: New package version 1.0.0 is not greater than 2.0.0\n");
}

TEST(ReleaseDelta, ADeltaThatDoesNotDeliverItsPromiseIsRefused) {
  TempDir dir;
  const fs::path v1 = pack(dir, 1, dir / "out");
  // A hand-made delta whose promised digest is not what applying it gives.
  const std::string manifest = "{\"Format\":1,\"BaseContentTree\":\"" + tree_of(v1) + "\",\"ContentTree\":\"" +
                               std::string(64, 'a') + "\",\"Removed\":[]}";
  test::ZipBuilder().file("lib/app/extra.txt", "x").file("kelvane-delta.json", manifest).write(dir / "d.nupkg");
  // Applying the delta adds extra.txt, the resulting tree is compared with the promised digest,
  // and the output is not kept.
  EXPECT_EQ(release::apply_delta(v1, {dir / "d.nupkg"}, dir / "out.nupkg").error().render(),
            "Patched package does not have the content tree the delta promises");
  EXPECT_FALSE(fs::exists(dir / "out.nupkg"));
}

TEST(ReleaseDelta, AnEntryNameThatIsNotUtf8IsOneLineNotACrash) {
  TempDir dir;
  const auto package = [&](int n) {
    const fs::path path = dir / ("Kelvanes-" + std::to_string(n) + ".0.0-full.nupkg");
    // Written as a UTF-8 name (so flagged as one), then turned into an overlong form of "/".
    const std::string zip = test::ZipBuilder()
                                .file("Kelvanes.nuspec", "<package><metadata><id>Kelvanes</id><version>" +
                                                             std::to_string(n) + ".0.0</version></metadata></package>")
                                .file(n == 1 ? "lib/app/x\xC3\xA9" : "lib/app/y", "content")
                                .bytes();
    // Both byte sequences are two bytes long, so the name lengths stored in the zip records stay
    // valid after the swap.
    test::write_file(path, n == 1 ? test::replace_bytes(zip, "x\xC3\xA9", "x\xC0\xAF") : zip);
    return path;
  };
  auto result = release(
      {"delta", "--old", package(1).string(), "--new", package(2).string(), "--output-dir", dir.path().string()});
  EXPECT_EQ(result.exit_status, 1);
  // The old package is read first, and the bad name stops it there with a one-line message.
  EXPECT_EQ(result.err, "kelvane-release: Cannot read " + (dir / "Kelvanes-1.0.0-full.nupkg").string() +
                            ": Zip error: Package entry name is not valid UTF-8\n");
  EXPECT_FALSE(fs::exists(dir / "Kelvanes-2.0.0-delta.nupkg"));
}

TEST(ReleaseTool, OverlappingEntriesAreRefusedBeforeAnyContentIsRead) {
  TempDir dir;
  const fs::path good = pack(dir, 1, dir / "out");
  // Builds a genuine 2.0.0 delta, so each patch case can pair the bad package with a good one on
  // either side.
  ASSERT_EQ(release({"delta", "--old", good.string(), "--new", pack(dir, 2, dir / "out").string(), "--output-dir",
                     (dir / "out").string()})
                .exit_status,
            0);
  const fs::path good_delta = dir / "out/Kelvanes-2.0.0-delta.nupkg";
  // A bomb: a manifest, then many central records over one deflate stream of 64 MiB of zeros.
  using test::RawZipEntry;
  // 64 << 20 is 67108864 bytes, 64 MiB.
  const std::string zeros(64 << 20, '\0');
  std::vector<RawZipEntry> entries{RawZipEntry::stored("Kelvanes.nuspec",
                                                       "<package><metadata><id>Kelvanes</id><version>3.0.0"
                                                       "</version></metadata></package>"),
                                   RawZipEntry::deflated("lib/app/a", zeros, 9)};
  // Adds 200 more central records, each pointing at the local record right after the manifest's,
  // so 201 entries share one compressed stream and would expand to about 12.6 GiB.
  for (int i = 0; i < 200; ++i) {
    RawZipEntry again = entries[1];
    again.local_offset = static_cast<std::uint32_t>(test::raw_local_record(entries[0]).size());
    entries.push_back(again);
  }
  const fs::path bomb = dir / "bomb/Kelvanes-3.0.0-full.nupkg";
  fs::create_directories(bomb.parent_path());
  test::write_file(bomb, test::raw_zip(entries));

  // This output folder is never created, so its absence after each case shows that nothing was
  // written.
  const std::string out = (dir / "result").string();
  // The manifest is read first, through the framework, which names the kind of error.
  const auto cannot_read = [](const fs::path& path) { return "Cannot read " + path.string() + ": Zip error: "; };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // delta and feed read manifests through the framework first, which adds the "Cannot read … Zip
  // error:" prefix; patch reports the bare message.
  const Case cases[] = {
      {{"delta", "--old", good.string(), "--new", bomb.string(), "--output-dir", out},
       cannot_read(bomb) + "Package entries overlap"},
      {{"delta", "--old", bomb.string(), "--new", good.string(), "--output-dir", out},
       cannot_read(bomb) + "Package entries overlap"},
      {{"patch", "--old", bomb.string(), "--output", out + "/p.nupkg", "--delta", good_delta.string()},
       "Package entries overlap"},
      {{"patch", "--old", good.string(), "--output", out + "/p.nupkg", "--delta", bomb.string()},
       "Package entries overlap"},
      {{"feed", "--minimum-client-version", "1.0.0", "--required-backend-commit", kCommit, "--source-commit", kCommit,
        "--output", out + "/feed.json", good.string(), bomb.string()},
       cannot_read(bomb) + "Package entries overlap"},
  };
  for (const Case& c : cases) {
    auto result = release(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.args[0];
    EXPECT_EQ(result.err, "kelvane-release: " + c.err + "\n") << c.args[0];
    // Each refusal happens before any output folder or file is created.
    EXPECT_FALSE(fs::exists(out)) << c.args[0];
  }
}

nlohmann::json make_feed(const TempDir& dir, const std::vector<fs::path>& packages) {
  std::vector<std::string> args{"feed",
                                "--minimum-client-version",
                                "1.0.0",
                                "--required-backend-commit",
                                kCommit,
                                "--source-commit",
                                kCommit,
                                "--output",
                                (dir / "feed.json").string()};
  // Packages follow the options as positional arguments.
  for (const auto& p : packages) args.push_back(p.string());
  auto result = release(args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Parses the feed file the tool wrote, so callers can inspect its JSON fields.
  return nlohmann::json::parse(read_file(dir / "feed.json"));
}

TEST(ReleaseFeed, DescribesEveryPackageAndPassesTheUpdatersChecks) {
  TempDir dir;
  const fs::path v1 = pack(dir, 1, dir / "out");
  const fs::path v2 = pack(dir, 2, dir / "out");
  ASSERT_EQ(release({"delta", "--old", v1.string(), "--new", v2.string(), "--output-dir", (dir / "out").string()})
                .exit_status,
            0);
  const fs::path d2 = dir / "out/Kelvanes-2.0.0-delta.nupkg";
  // Packages are given in a scrambled order on purpose.
  const auto feed = make_feed(dir, {d2, v2, v1});
  ASSERT_EQ(feed["Assets"].size(), 3u);
  // The assets come out as version 1, version 2, then the delta, whatever order the packages were
  // given in.
  const std::vector<std::pair<fs::path, std::string>> expected{{v1, "Full"}, {v2, "Full"}, {d2, "Delta"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& asset = feed["Assets"][i];
    const auto& [path, type] = expected[i];
    const std::string bytes = read_file(path);
    EXPECT_EQ(asset["FileName"], path.filename().string());
    EXPECT_EQ(asset["Type"], type);
    EXPECT_EQ(asset["PackageId"], "Kelvanes");
    EXPECT_EQ(asset["Size"], bytes.size());
    // Each asset records the size and the hex SHA-256 of the package file's own bytes.
    EXPECT_EQ(asset["SHA256"], to_hex(sha256_raw(bytes)));
  }
  // The delta asset carries the version it produces.
  EXPECT_EQ(feed["Assets"][2]["Version"], "2.0.0");
  EXPECT_EQ(feed["Protocol"], 1);
  EXPECT_EQ(feed["Platform"], "mac");
  // Content trees are listed only for full packages, keyed by file name.
  EXPECT_EQ(feed["ContentTrees"],
            (nlohmann::json{{v1.filename().string(), tree_of(v1)}, {v2.filename().string(), tree_of(v2)}}));
  // Source commits are keyed by version, not by file name.
  EXPECT_EQ(feed["SourceCommits"], (nlohmann::json{{"1.0.0", kCommit}, {"2.0.0", kCommit}}));
  auto parsed = read_feed(read_file(dir / "feed.json"));
  ASSERT_TRUE(parsed.has_value());
  // The written feed must pass the updater's own parser and field checks against the embedded
  // configuration.
  EXPECT_TRUE(check_feed_fields(*parsed, *load_embedded_config()).has_value());
}

TEST(ReleaseEndToEnd, SignedFeedVouchesForThePackageAndNotForAChangedOne) {
  const auto seed = test::dev_seed_file();
  // Without a development seed, the embedded key is a deployer's, and this test cannot sign for
  // it.
  if (!seed) GTEST_SKIP() << "the build embeds a deployer's key";
  TempDir dir;
  const fs::path package = pack(dir, 1, dir / "out");
  make_feed(dir, {package});
  // The updater executable signs the feed with the seed and writes a signed envelope.
  auto signed_feed = run_program(KELVANE_UPDATER_EXE, {"sign-feed", (dir / "feed.json").string(), seed->string(),
                                                       (dir / "feed.signed.json").string()});
  ASSERT_EQ(signed_feed.exit_status, 0) << signed_feed.out;
  auto envelope = read_envelope(read_file(dir / "feed.signed.json"));
  ASSERT_TRUE(envelope.has_value());
  // Verification uses the key from the embedded configuration, so the envelope must match the seed
  // used above.
  auto feed = verify_feed(*envelope, *load_embedded_config());
  ASSERT_TRUE(feed.has_value()) << feed.error().render();
  const std::string name = package.filename().string();
  // The package on disk matches the content tree that the signed feed records under its name.
  EXPECT_TRUE(verify_package_contents(package, name, feed->content_trees).has_value());

  // One byte of one file changed, packed again under the same name.
  const fs::path app = dir / "app1";
  std::string text = read_file(app / "Contents/Resources/stays.dat");
  // Changes one byte of the 70000 's' bytes; the file keeps its size and mode.
  text[1000] = 't';
  test::write_file(app / "Contents/Resources/stays.dat", text);
  // Repacking under the same id and version overwrites the package file at the same path.
  ASSERT_EQ(release({"pack", "--app-dir", app.string(), "--id", "Kelvanes", "--version", "1.0.0", "--title",
                     "Kelvane's <Game>", "--channel", "stable", "--output-dir", (dir / "out").string()})
                .exit_status,
            0);
  // The old feed's content tree no longer matches, so the changed package is refused.
  EXPECT_EQ(verify_package_contents(package, name, feed->content_trees).error().render(),
            "Package content checksum mismatch");
}

}  // namespace
}  // namespace kelvane
