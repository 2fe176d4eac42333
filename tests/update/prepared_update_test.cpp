/*
 * Tests reading a prepared-update record, which pairs a signed feed envelope with a version, and
 * saving a recovery copy of the installed package. read_prepared_update verifies the envelope with
 * the release configuration. It then looks up the full asset of the recorded version and checks
 * the version against the feed's minimum. save_recovery_copy takes the envelope held in a
 * TrustedEnvelopeSlot and checks the cached package against its feed entry. It then writes the
 * package and a release.json record into the kelvane-recovery folder.
 */
#include "src/update/prepared_update.h"

#include <gtest/gtest.h>

#include "platform/semver.h"
#include "signed_release.h"
#include "src/update/ready_record.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::ReleasePackage;
using test::TempDir;

const ReleasePackage kV1 = test::release_package("1.0.0");
const ReleasePackage kV2 = test::release_package("2.0.0");
// A delta package of 2.0.0 besides the full one, so lookups must tell the two asset types apart.
const ReleasePackage kV2Delta = test::release_package("2.0.0", "Delta");

std::string record_text(const Envelope& envelope, const std::string& version) {
  return write_ready_record(Ready{envelope, version});
}

TEST(ReadPreparedUpdate, FindsTheFullAssetOfTheRecordedVersionInItsOwnSignedFeed) {
  TempDir dir;
  // The feed has both a delta and a full asset of 2.0.0, and the lookup must return the full one.
  const Envelope envelope = test::sign(test::feed_of({kV1, kV2Delta, kV2}).dump());
  // JSON-encoding the strings gives quoted, escaped literals to splice into hand-written records.
  const std::string payload = nlohmann::json(envelope.payload).dump();
  const std::string signature = nlohmann::json(envelope.signature).dump();
  // Whitespace, member order, other members and the array form all read the same.
  for (const std::string& text : {
           record_text(envelope, "2.0.0"),
           " {\n \"extra\": [1, {}],\t\"version\" : \"2.0.0\", \"envelope\": {\"signature\":" + signature +
               ",\"payload\":" + payload + "}}\n",
           "[{\"payload\":" + payload + ",\"signature\":" + signature + "}, \"2.0.0\"]",
       }) {
    test::write_file(dir / "kelvane-ready.json", text);
    auto prepared = read_prepared_update(dir / "kelvane-ready.json", test::release_config());
    ASSERT_TRUE(prepared.has_value()) << text << "\n" << prepared.error().render();
    EXPECT_EQ(prepared->record.envelope, envelope);
    EXPECT_EQ(prepared->asset.file_name, kV2.file_name);
    EXPECT_EQ(prepared->asset.type, "Full");
    EXPECT_EQ(prepared->feed.assets.size(), 3u);
  }
}

TEST(ReadPreparedUpdate, RefusesWhatCannotBeTrusted) {
  TempDir dir;
  const Envelope good = test::sign(test::feed_of({kV1, kV2Delta}).dump());
  // forged keeps good's signature but carries another feed's payload, so verification fails.
  Envelope forged = good;
  forged.payload = test::sign(test::feed_of({kV1, kV2}).dump()).payload;
  // The third argument sets the feed's minimum version to 1.5.0, above the 1.0.0 that the record
  // names.
  const Envelope raised = test::sign(test::feed_of({kV1, kV2}, "1.5.0").dump());
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "No such file or directory (os error 2)"},
      {"not UTF-8", "{\"version\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"forged", record_text(forged, "1.0.0"),
       "Untrusted update feed: " + verify_feed(forged, test::release_config()).error().causes()[0]},
      {"only a delta of that version", record_text(good, "2.0.0"), "Prepared update missing from trusted feed"},
      {"version differs in case of text", record_text(good, "1.0.0+x"), "Prepared update missing from trusted feed"},
      {"below the feed's minimum", record_text(raised, "1.0.0"), "This recovery version is no longer compatible"},
      // Nothing that long is ever written, and it is not read into memory whole.
      {"larger than any record", std::string(2 * kFeedBodyLimitBytes + 1, ' '), "Prepared update record is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so a case without text tests a missing file.
    fs::remove(dir / "release.json");
    if (c.text) test::write_file(dir / "release.json", *c.text);
    auto prepared = read_prepared_update(dir / "release.json", test::release_config());
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().render(), c.message);
  }
}

class SaveRecoveryCopy : public ::testing::Test {
 protected:
  // Stores a freshly signed envelope of the feed as the trusted one that later saves use.
  void trust(const nlohmann::json& feed) { slot_.store(test::sign(feed.dump())); }
  Status save(const std::string& installed) {
    return save_recovery_copy(installed, slot_, test::release_config(), cache_.path());
  }
  fs::path recovery() const { return cache_ / "kelvane-recovery"; }

  TempDir cache_;
  TrustedEnvelopeSlot slot_;
};

TEST_F(SaveRecoveryCopy, CopiesTheInstalledPackageAndVouchesForItWithTheTrustedEnvelope) {
  trust(test::feed_of({kV1, kV2}));
  test::write_file(cache_ / kV1.file_name, kV1.bytes);
  fs::create_directories(recovery());
  test::write_file(recovery() / "Kelvanes-0.9.0-full.nupkg", "older copy");
  test::write_file(recovery() / "notes.txt", "kept");

  // The save replaces the older .nupkg but keeps other files, and release.json holds the trusted
  // envelope and the installed version in record form.
  ASSERT_TRUE(save("1.0.0").has_value());
  EXPECT_EQ(test::read_file(recovery() / "release.json"), record_text(*slot_.copy(), "1.0.0"));
  EXPECT_TRUE(test::read_file(recovery() / kV1.file_name) == kV1.bytes);
  EXPECT_FALSE(fs::exists(recovery() / "Kelvanes-0.9.0-full.nupkg"));
  EXPECT_TRUE(fs::exists(recovery() / "notes.txt"));
}

TEST_F(SaveRecoveryCopy, ChangesNothingWithoutTheInstalledPackageOrItsFeedEntry) {
  fs::create_directories(recovery());
  test::write_file(recovery() / "release.json", "earlier");
  // With the first feed, 1.0.0 has an entry but its package is not in the cache; with the second,
  // the package is there but the feed has no 1.0.0 entry. Both saves succeed and leave
  // release.json unchanged.
  for (const auto& feed : {test::feed_of({kV1, kV2}), test::feed_of({kV2})}) {
    trust(feed);
    if (feed["Assets"].size() == 1) test::write_file(cache_ / kV1.file_name, kV1.bytes);
    ASSERT_TRUE(save("1.0.0").has_value());
    EXPECT_EQ(test::read_file(recovery() / "release.json"), "earlier");
  }
}

TEST_F(SaveRecoveryCopy, AnInstalledVersionBelowTheMinimumRemovesTheRecoveryCopyButNeverFollowsALink) {
  trust(test::feed_of({kV2}, "2.0.0"));
  fs::create_directories(recovery());
  test::write_file(recovery() / "release.json", "stale");
  ASSERT_TRUE(save("1.0.0").has_value());
  // symlink_status is used so that even a dangling link would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(recovery())));

  TempDir elsewhere;
  test::write_file(elsewhere / "precious", "keep me");
  // The recovery path is now a link to another folder, and removing it must delete only the link.
  fs::create_directory_symlink(elsewhere.path(), recovery());
  ASSERT_TRUE(save("1.0.0").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(recovery())));
  EXPECT_EQ(test::read_file(elsewhere / "precious"), "keep me");

  ASSERT_TRUE(save("1.0.0").has_value());  // nothing there: still fine
}

TEST_F(SaveRecoveryCopy, Failures) {
  auto empty = save("1.0.0");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().render(), "No trusted release feed");

  trust(test::feed_of({kV1, kV2}));
  std::string damaged = kV1.bytes;
  // Capitalising one letter inside the package changes its bytes, so the checksum no longer
  // matches the feed entry.
  damaged[damaged.find("game 1.0.0")] = 'G';
  test::write_file(cache_ / kV1.file_name, damaged);
  auto mismatch = save("1.0.0");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().render(), "Invalid checksum");
  // The checksum fails before the recovery folder is created.
  EXPECT_FALSE(fs::exists(recovery()));

  auto bad_version = save("not a version");
  ASSERT_FALSE(bad_version.has_value());
  // The error is whatever parse_version reports for the same text.
  EXPECT_EQ(bad_version.error().render(), parse_version("not a version").error().render());
}

}  // namespace
}  // namespace kelvane
