/*
 * Exercises UpdateCoordinator against a throwaway macOS-style bundle under a temporary directory.
 * SetUp lays out the bundle with a copied native updater, an installed manifest and an empty
 * package directory, then fills `paths`. make() hands a new FakeSource to
 * UpdateCoordinator::create and keeps a raw pointer to it in `source`, so a test can preset the
 * feed, files or errors and afterwards read the fetches it recorded. The sleeper passed in does
 * nothing, so waits cost no time. The last test checks NoneSource directly, without a coordinator.
 */
#include "framework/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string_view>

#include "fake_source.h"
#include "platform/zip_writer.h"
#include "support/temp_dir.h"
#include "support/uuid_form.h"

namespace kelvane::framework {
namespace {

namespace fs = std::filesystem;
using test::FakeSource;
using test::served_asset;

// The release notes text "notes <version>" is what
// CheckBuildsTheDeltaChainFromTheNewestLocalPackage expects as the base asset's notes_markdown,
// for example "notes 1.0.0".
std::string manifest_xml(const std::string& version, const std::string& channel) {
  return "<package><metadata><id>App</id><version>" + version + "</version><channel>" + channel +
         "</channel><releaseNotes>notes " + version + "</releaseNotes></metadata></package>";
}

using kelvane::test::is_uuid_v4;

// An installed bundle with a manifest, a stand-in native updater and a package directory.
class CoordinatorTest : public ::testing::Test {
 protected:
  // The bundle starts as version 1.0.0 on channel "mac", which later tests rely on as the default
  // installation.
  void SetUp() override {
    const fs::path root = tmp / "Game.app";
    fs::create_directories(root / "Contents" / "MacOS");
    fs::create_directories(root / "Contents" / "Resources");
    // The updater must exist at updater_path for creation to succeed;
    // CreationFailsWithTheLocatorsError deletes this copy to force the failure.
    fs::copy_file(KELVANE_FAKE_NATIVE_UPDATER, root / "Contents" / "MacOS" / "VuvavaVoz");
    paths.root_dir = root;
    paths.updater_path = root / "Contents" / "MacOS" / "VuvavaVoz";
    paths.packages_dir = tmp / "packages";
    paths.manifest_path = root / "Contents" / "Resources" / "tw.version";
    paths.binaries_dir = root / "Contents" / "MacOS";
    install("1.0.0", "mac");
    fs::create_directories(paths.packages_dir);
  }

  // Overwrites the installed manifest in place; PracticalChannel calls it before each make() so
  // each new coordinator sees that case's channel.
  void install(const std::string& version, const std::string& channel) {
    kelvane::test::write_file(paths.manifest_path, manifest_xml(version, channel));
  }

  // A coordinator over a fresh FakeSource that `source` points to.
  std::shared_ptr<UpdateCoordinator> make(std::optional<UpdateSettings> settings = std::nullopt) {
    // Ownership moves into the coordinator, so `source` is non-owning: it is only usable while the
    // coordinator from the latest make() is alive, and each call repoints it.
    auto owned = std::make_unique<FakeSource>();
    source = owned.get();
    auto made =
        UpdateCoordinator::create(std::move(owned), std::move(settings), paths, [](std::chrono::milliseconds) {});
    // On failure this records a nonfatal failure with the error text and returns nullptr, which is
    // why every caller asserts on the pointer first.
    if (!made) ADD_FAILURE() << made.error().display();
    return made ? *made : nullptr;
  }

  // The package is a zip whose only entry is App.nuspec, carrying a manifest on channel "mac". A
  // failing ASSERT here returns only from this helper, not from the test.
  void write_local_package(const std::string& file, const std::string& version) {
    auto writer = ZipWriter::create(paths.packages_dir / file);
    ASSERT_TRUE(writer.has_value()) << writer.error().render();
    ASSERT_TRUE(writer->add_bytes("App.nuspec", manifest_xml(version, "mac"), ZipEntryOptions{}).has_value());
    ASSERT_TRUE(writer->finish().has_value());
  }

  kelvane::test::TempDir tmp;
  InstallPaths paths;
  FakeSource* source = nullptr;
};

// Channel choice, case by case: a non-empty explicit channel wins over the installed one; with no
// explicit channel the installed manifest's channel is used; an empty installed channel, or an
// explicit empty string, falls back to "osx" rather than to the installed channel.
TEST_F(CoordinatorTest, PracticalChannel) {
  struct Case {
    std::optional<std::string> explicit_channel;
    std::string installed_channel;
    std::string expected;
  };
  const Case cases[] = {
      {"mac", "beta", "mac"}, {std::nullopt, "beta", "beta"}, {std::nullopt, "", "osx"}, {"", "beta", "osx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    install("1.0.0", c.installed_channel);
    // The second field is allow_downgrade, left false here.
    auto coordinator = make(UpdateSettings{c.explicit_channel, false});
    ASSERT_TRUE(coordinator);
    EXPECT_EQ(coordinator->practical_channel(), c.expected);
  }
}

// The version text keeps its pre-release and build parts exactly. Passing no settings gives no
// explicit channel and no downgrades.
TEST_F(CoordinatorTest, InstalledVersionTextIsCanonical) {
  install("1.2.3-rc.1+b.5", "mac");
  auto coordinator = make();
  ASSERT_TRUE(coordinator);
  EXPECT_EQ(coordinator->installed_version_text(), "1.2.3-rc.1+b.5");
  EXPECT_EQ(coordinator->settings().explicit_channel, std::nullopt);
  EXPECT_FALSE(coordinator->settings().allow_downgrade);
}

// The expected message ends with the path that was checked, which is paths.updater_path.
TEST_F(CoordinatorTest, CreationFailsWithTheLocatorsError) {
  fs::remove(paths.updater_path);
  auto made = UpdateCoordinator::create(std::make_unique<NoneSource>(), std::nullopt, paths);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().display(),
            "This application is not properly installed: Update.exe does not exist in the "
            "expected path (" +
                paths.updater_path.string() + ")");
}

// The stored id is returned byte for byte, trailing newline included, and is not checked for UUID
// form. The feed request carries the practical channel, the manifest id "App" and that same id.
TEST_F(CoordinatorTest, StagedUserIdIsKeptVerbatimAndSentWithTheFeedRequest) {
  kelvane::test::write_file(paths.packages_dir / ".betaId", "not a uuid\n");
  auto coordinator = make(UpdateSettings{"mac", false});
  ASSERT_TRUE(coordinator);
  EXPECT_EQ(coordinator->staged_user_id(), "not a uuid\n");

  ASSERT_TRUE(coordinator->check_for_update().has_value());
  ASSERT_EQ(source->fetches.size(), 1u);
  EXPECT_EQ(source->fetches[0].channel, "mac");
  EXPECT_EQ(source->fetches[0].installed_id, "App");
  EXPECT_EQ(source->fetches[0].staged_user_id, "not a uuid\n");
}

// Content that is not valid UTF-8 counts as unusable and is replaced by a fresh v4 UUID, which is
// written to the file and returned unchanged by the next call.
TEST_F(CoordinatorTest, StagedUserIdIsCreatedOnceAsARandomUuid) {
  const fs::path file = paths.packages_dir / ".betaId";
  kelvane::test::write_file(file, "\xff\xfe not UTF-8");
  auto coordinator = make();
  ASSERT_TRUE(coordinator);
  // The umask is fixed at 022 around each call that may create the file, so the 0644 check on the
  // recreated file does not depend on the test runner's umask.
  const mode_t old_mask = ::umask(022);
  const std::string id = coordinator->staged_user_id();
  ::umask(old_mask);
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(kelvane::test::read_file(file), id);
  EXPECT_EQ(coordinator->staged_user_id(), id);

  // After the file is removed, the next call produces a different id and writes a new file.
  fs::remove(file);
  struct stat status {};
  const mode_t mask = ::umask(022);
  const std::string fresh = coordinator->staged_user_id();
  ::umask(mask);
  EXPECT_NE(fresh, id);
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);

  // Without a package directory the id cannot be kept, but there still is one, and nothing is created.
  fs::remove_all(paths.packages_dir);
  // With the package directory gone, a valid id is still returned, and the directory is not
  // recreated to store it.
  EXPECT_TRUE(is_uuid_v4(coordinator->staged_user_id()));
  EXPECT_FALSE(fs::exists(paths.packages_dir));
}

// Two local full packages exist, so the newer one, 1.0.0, becomes the base. From the feed, the
// full 1.2.0 is the target and the deltas 1.1.0 and 1.2.0 bridge from 1.0.0 to it, in version
// order.
TEST_F(CoordinatorTest, CheckBuildsTheDeltaChainFromTheNewestLocalPackage) {
  write_local_package("App-0.9.0-full.nupkg", "0.9.0");
  write_local_package("App-1.0.0-full.nupkg", "1.0.0");
  auto coordinator = make();
  ASSERT_TRUE(coordinator);
  source->feed = {served_asset("Delta", "1.1.0", "App-1.1.0-delta.nupkg", "d1"),
                  served_asset("Full", "1.2.0", "App-1.2.0-full.nupkg", "full"),
                  served_asset("Delta", "1.2.0", "App-1.2.0-delta.nupkg", "d2")};

  auto check = coordinator->check_for_update();
  ASSERT_TRUE(check.has_value()) << check.error().display();
  ASSERT_EQ(check->outcome, UpdateCheck::Outcome::Available);
  EXPECT_EQ(source->fetches[0].channel, "mac");
  // The fields are target, base, deltas and downgrade. The base is rebuilt from the local package:
  // its id, version, type "Full", file name, size on disk and manifest notes.
  UpdatePlan expected{source->feed[1], AssetRecord{}, {source->feed[0], source->feed[2]}, false};
  expected.base->package_id = "App";
  expected.base->version = "1.0.0";
  expected.base->type = "Full";
  expected.base->file_name = "App-1.0.0-full.nupkg";
  expected.base->size = fs::file_size(paths.packages_dir / "App-1.0.0-full.nupkg");
  expected.base->notes_markdown = "notes 1.0.0";
  EXPECT_EQ(*check->plan, expected);
}

// The source's error comes back with its kind and text unchanged, with no wrapping prefix.
TEST_F(CoordinatorTest, FeedErrorsPassThroughUnchanged) {
  auto coordinator = make();
  ASSERT_TRUE(coordinator);
  source->feed_error = FrameworkError::other("Untrusted update feed: bad signature");
  auto check = coordinator->check_for_update();
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().kind(), FrameworkError::Kind::Other);
  EXPECT_EQ(check.error().display(), "Untrusted update feed: bad signature");
}

// The download lands in packages_dir under the asset's file name, with the bytes the FakeSource
// serves for that name.
TEST_F(CoordinatorTest, DownloadGoesIntoTheInstallationsPackageDirectory) {
  auto coordinator = make();
  ASSERT_TRUE(coordinator);
  source->files["App-1.2.0-full.nupkg"] = "full";
  auto [sender, receiver] = make_progress_channel();
  auto done = coordinator->download_update(
      UpdatePlan{served_asset("Full", "1.2.0", "App-1.2.0-full.nupkg", "full"), std::nullopt, {}, false},
      std::move(sender));
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(kelvane::test::read_file(paths.packages_dir / "App-1.2.0-full.nupkg"), "full");
  EXPECT_EQ(receiver.receive(), std::nullopt) << "the sender is gone when the download returns";
}

// Both operations fail as NotSupported. debug() shows the kind and message, while display() adds
// the "This is not supported: " prefix.
TEST(NoneSource, RefusesBothOperations) {
  NoneSource none;
  auto feed = none.fetch_release_feed("mac", PackageManifest{}, "id");
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(feed.error().debug(), "NotSupported(None source does not checking release feed)");

  auto [sender, receiver] = make_progress_channel();
  auto download = none.download_asset(AssetRecord{}, "/nowhere", std::move(sender));
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().display(), "This is not supported: None source does not support downloads");
  EXPECT_EQ(receiver.receive(), std::nullopt) << "the progress channel it was given is dropped";
}

}  // namespace
}  // namespace kelvane::framework
