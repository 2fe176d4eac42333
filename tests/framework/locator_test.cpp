/*
 * Tests how an installed application is found from a path containing a ".app/" bundle.
 * locate_install_from_path and locate_install(BundleRoot) take the first bundle in the path,
 * require the VuvavaVoz updater in Contents/MacOS and read the tw.version manifest from
 * Contents/MacOS, falling back to Contents/Resources. The packages directory is either given or
 * derived from HOME, or from the password database when HOME is empty or unset. load_install
 * checks only the paths it is given, and read_installed_manifest retries through the sleeper only
 * when the file exists.
 */
#include "framework/locator.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/executable_path.h"
#include "support/temp_dir.h"

namespace kelvane::framework {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A minimal package manifest with only an id and a version.
std::string manifest_xml(const std::string& id, const std::string& version) {
  return "<?xml version=\"1.0\"?><package><metadata><id>" + id + "</id><version>" + version +
         "</version></metadata></package>";
}

// Sets or removes "HOME" for one test and puts the old value back afterwards.
class HomeOverride {
 public:
  // The old value is kept only if HOME was set; a null value unsets HOME for the test.
  explicit HomeOverride(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // If HOME was unset before, it is unset again rather than left at the test's value.
  ~HomeOverride() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Looks up the current user's home directory in the password database, the expected fallback when
// HOME is empty or unset; on failure the EXPECTs record a test failure and an empty string is
// returned.
std::string password_database_home() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(1 << 16);
  EXPECT_EQ(::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
  EXPECT_NE(found, nullptr);
  return found ? entry.pw_dir : "";
}

class LocatorTest : public ::testing::Test {
 protected:
  // A bundle with the native updater and, unless told otherwise, a manifest in Contents/MacOS.
  fs::path make_bundle(const fs::path& root, bool with_updater = true) {
    fs::create_directories(root / "Contents" / "MacOS");
    fs::create_directories(root / "Contents" / "Resources");
    if (with_updater) test::write_file(root / "Contents" / "MacOS" / "VuvavaVoz", "#!/bin/sh\n");
    return root;
  }
  // `folder` is "MacOS" or "Resources", the two places a manifest is searched.
  void write_manifest(const fs::path& root, const char* folder, const std::string& content) {
    test::write_file(root / "Contents" / folder / "tw.version", content);
  }
  Sleeper recording_sleeper() {
    return [this](milliseconds wait) { waits_.push_back(wait); };
  }

  test::TempDir tmp_;
  std::vector<milliseconds> waits_;
};

TEST_F(LocatorTest, DerivesEveryPathFromTheFirstBundleInTheExecutablePath) {
  struct Case {
    const char* executable;  // relative to the temporary directory
    const char* root;
  };
  // ".app" counts only when followed by "/": in nested bundles the outer one is taken, and
  // "x.app.d" is passed over.
  const Case cases[] = {
      {"Game.app/Contents/MacOS/game", "Game.app"},
      {"A.app/Contents/MacOS/B.app/Contents/MacOS/x", "A.app"},  // nested: the outer bundle wins
      {"x.app.d/Game.app/Contents/MacOS/game", "x.app.d/Game.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const fs::path root = make_bundle(tmp_ / c.root);
    write_manifest(root, "MacOS", manifest_xml("App", "1.2.3"));
    // A packages directory passed explicitly is used as given and not created.
    const fs::path packages = tmp_ / "not-created" / "packages";

    auto found = locate_install_from_path(tmp_ / c.executable, packages, recording_sleeper());
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->paths, (InstallPaths{
                                .root_dir = root,
                                .updater_path = root / "Contents/MacOS/VuvavaVoz",
                                .packages_dir = packages,
                                .manifest_path = root / "Contents/MacOS/tw.version",
                                .binaries_dir = root / "Contents/MacOS",
                            }));
    EXPECT_EQ(found->manifest.id, "App");
    EXPECT_EQ(found->manifest.version.to_string(), "1.2.3");
    EXPECT_FALSE(fs::exists(tmp_ / "not-created"));  // location creates nothing
  }
  // No waits, because every manifest was read on the first attempt.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(LocatorTest, RefusesPathsWithoutABundleFollowedByASlash) {
  const fs::path root = make_bundle(tmp_ / "Game.app");
  write_manifest(root, "MacOS", manifest_xml("App", "1.2.3"));

  // The bundle directory itself as the executable path has no "/" after ".app", so it is refused.
  auto no_slash = locate_install_from_path(root, std::nullopt);
  ASSERT_FALSE(no_slash.has_value());
  EXPECT_EQ(no_slash.error().display(),
            "This application is not properly installed: Could not locate '.app' in "
            "executable path " +
                root.string());

  // The same directory as a bundle root works: "dummy" is appended before the search.
  auto as_root = locate_install(BundleRoot{root, tmp_ / "pk"});
  ASSERT_TRUE(as_root.has_value()) << as_root.error().display();
  EXPECT_EQ(as_root->root_dir(), root);

  // No ".app" component at all; the message shows the path with "dummy" appended.
  auto plain = locate_install(BundleRoot{tmp_ / "foo", std::nullopt});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().debug(),
            "NotInstalled(Could not locate '.app' in executable path " + (tmp_ / "foo" / "dummy").string() + ")");

  // Bytes that are not UTF-8 appear as U+FFFD in the message.
  auto bad_bytes = locate_install_from_path(fs::path("/opt/G\xff/game"), std::nullopt);
  ASSERT_FALSE(bad_bytes.has_value());
  EXPECT_EQ(bad_bytes.error().debug(),
            "NotInstalled(Could not locate '.app' in executable path /opt/G\xEF\xBF\xBD/game)");
}

TEST_F(LocatorTest, TheRunningExecutableIsNotInABundle) {
  // The test binary is not inside a bundle, so locating from the current executable must fail and
  // name its path.
  auto self = executable_path();
  ASSERT_TRUE(self.has_value());
  auto found = locate_install(CurrentExecutable{});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().debug(), "NotInstalled(Could not locate '.app' in executable path " + self->string() + ")");
}

TEST_F(LocatorTest, RequiresTheNativeUpdater) {
  const fs::path root = make_bundle(tmp_ / "Game.app", /*with_updater=*/false);
  write_manifest(root, "MacOS", manifest_xml("App", "1.2.3"));
  auto found = locate_install(BundleRoot{root, tmp_ / "pk"});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().display(),
            "This application is not properly installed: VuvavaVoz does not exist in the expected path");
}

// Without a MacOS manifest, the Resources one is used.
TEST_F(LocatorTest, FallsBackToTheResourcesManifest) {
  const fs::path root = make_bundle(tmp_ / "Game.app");
  const fs::path resources = root / "Contents/Resources/tw.version";

  // Only the Resources manifest.
  write_manifest(root, "Resources", manifest_xml("FromResources", "2.0.0"));
  auto only = locate_install(BundleRoot{root, tmp_ / "pk"});
  ASSERT_TRUE(only.has_value()) << only.error().display();
  EXPECT_EQ(only->manifest_path(), resources);
  EXPECT_EQ(only->manifest.id, "FromResources");

  // An invalid manifest in MacOS is passed over too.
  write_manifest(root, "MacOS", "<package><metadata><version>1.0.0</version></metadata></package>");
  auto invalid_first = locate_install(BundleRoot{root, tmp_ / "pk"});
  ASSERT_TRUE(invalid_first.has_value()) << invalid_first.error().display();
  EXPECT_EQ(invalid_first->manifest_path(), resources);

  // When both fail, the second failure is reported.
  write_manifest(root, "Resources", "<package><metadata><id>App</id><version>x</version></metadata></package>");
  auto both_invalid = locate_install(BundleRoot{root, tmp_ / "pk"});
  ASSERT_FALSE(both_invalid.has_value());
  EXPECT_EQ(both_invalid.error().kind(), FrameworkError::Kind::Semver);

  fs::remove(root / "Contents/MacOS/tw.version");
  fs::remove(resources);
  // With neither file present, the error names the Resources path, the last one tried.
  auto none = locate_install(BundleRoot{root, tmp_ / "pk"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(),
            "This application is not properly installed: Manifest file does not exist or is not readable: " +
                resources.string());
}

TEST_F(LocatorTest, DefaultPackageDirectoryIsUnderTheHomeDirectory) {
  const fs::path root = make_bundle(tmp_ / "Game.app");
  write_manifest(root, "MacOS", manifest_xml("com.example.game", "1.0.0"));
  // The default packages directory ends with the manifest id, here com.example.game.
  const fs::path suffix = fs::path("Library/Caches/tarnwick/com.example.game/packages");
  const std::string home = (tmp_ / "home").string();
  const std::string passwd_home = password_database_home();

  // HOME set, empty and unset; the last two both fall back to the password database.
  const std::pair<const char*, std::string> cases[] = {
      {home.c_str(), home},
      {"", passwd_home},       // empty HOME counts as unset
      {nullptr, passwd_home},  // unset
  };
  for (const auto& [value, expected_home] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    HomeOverride override_home(value);
    auto found = locate_install(BundleRoot{root, std::nullopt});
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->packages_dir(), fs::path(expected_home) / suffix);
  }
  // Deriving the directory does not create it.
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(LocatorTest, LoadInstallChecksTheGivenPathsAndDerivesNothing) {
  const fs::path manifest = tmp_ / "anywhere.xml";
  const fs::path updater = tmp_ / "updater";
  test::write_file(manifest, manifest_xml("App", "3.1.0-beta.2"));
  test::write_file(updater, "");
  // Root, packages and binaries paths do not exist, which load_install accepts because it checks
  // only the updater and the manifest.
  const InstallPaths given{
      .root_dir = "/no/such/root",
      .updater_path = updater,
      .packages_dir = "/no/such/packages",
      .manifest_path = manifest,
      .binaries_dir = "/no/such/bin",
  };

  auto loaded = load_install(given);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->paths, given);
  EXPECT_EQ(loaded->manifest.version.to_string(), "3.1.0-beta.2");

  InstallPaths no_updater = given;
  no_updater.updater_path = tmp_ / "missing-updater";
  auto e1 = load_install(no_updater);
  ASSERT_FALSE(e1.has_value());
  // The expected text names Update.exe even though the checked path is the one given.
  EXPECT_EQ(e1.error().debug(),
            "NotInstalled(Update.exe does not exist in the expected path (" + no_updater.updater_path.string() + "))");

  InstallPaths no_manifest = given;
  no_manifest.manifest_path = tmp_ / "missing.xml";
  auto e2 = load_install(no_manifest);
  ASSERT_FALSE(e2.has_value());
  EXPECT_EQ(e2.error().debug(), "NotInstalled(Manifest file does not exist in the expected path (" +
                                    no_manifest.manifest_path.string() + "))");
}

TEST_F(LocatorTest, ReadInstalledManifestRetriesOnlyAFileThatExists) {
  const std::string prefix =
      "This application is not properly installed: Manifest file does not exist or is not readable: ";

  // A missing file fails at once, without any wait.
  auto missing = read_installed_manifest(tmp_ / "missing", recording_sleeper());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), prefix + (tmp_ / "missing").string());
  EXPECT_TRUE(waits_.empty());

  // Present but unreadable as text: a directory, and bytes that are not UTF-8.
  fs::create_directory(tmp_ / "dir");
  // 0xE9 on its own is not valid UTF-8, so the file exists but cannot be read as text.
  test::write_file(tmp_ / "latin1", "<package><id>Caf\xe9</id></package>");
  for (const char* name : {"dir", "latin1"}) {
    SCOPED_TRACE(name);
    // Cleared so that each case counts only its own waits.
    waits_.clear();
    auto unreadable = read_installed_manifest(tmp_ / name, recording_sleeper());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().display(), prefix + (tmp_ / name).string());
    // A file that exists but cannot be read is retried after waits of 333, 666 and 1000 ms before
    // the error is returned.
    EXPECT_EQ(waits_, (std::vector<milliseconds>{milliseconds(333), milliseconds(666), milliseconds(1000)}));
  }
}

}  // namespace
}  // namespace kelvane::framework
