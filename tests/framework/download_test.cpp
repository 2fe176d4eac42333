/*
 * Tests download_plan and verify_downloaded_file against an in-memory FakeSource and a stand-alone
 * updater executable copied into a temporary directory. Rig builds the package directory, a
 * neighbouring directory and a plan whose target is the 2.0.0 full package. Its run() passes a
 * progress sender into download_plan, then drains the receiver, so each test can check what was
 * downloaded, which progress values were sent and which files remain. Sleeper calls are recorded
 * in `waits` instead of sleeping, so lock retries finish at once and their delays can be compared.
 */
#include "framework/download.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "fake_source.h"
#include "lock_holder.h"
#include "support/temp_dir.h"

namespace kelvane::framework {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::FakeSource;
using test::served_asset;

// Directories and hidden files are listed too; sorting makes the comparison independent of
// directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Only the hashes and size are set, which is all verify_downloaded_file is exercised on here.
AssetRecord hashes(std::string sha1, std::string sha256, std::uint64_t size) {
  AssetRecord a;
  a.sha1 = std::move(sha1);
  a.sha256 = std::move(sha256);
  a.size = size;
  return a;
}

// A package directory, a stand-in native updater and a source serving the 2.0.0 release.
struct Rig {
  Rig() {
    // Pattern characters in the directory's own name: "pk*[x]/*.nupkg" would also match pkZx/*.nupkg.
    packages = tmp / "pk*[x]";
    fs::create_directories(packages);
    fs::create_directories(tmp / "pkZx");
    // Every run must leave this file in place; the full-route test checks that it survives
    // cleanup.
    kelvane::test::write_file(tmp / "pkZx" / "neighbour.nupkg", "n");
    updater = tmp / "VuvavaVoz";
    // The copy is named VuvavaVoz because the tests look for VuvavaVoz.args next to it and write
    // VuvavaVoz.exit beside it to make it fail.
    fs::copy_file(KELVANE_FAKE_NATIVE_UPDATER, updater);

    // Only the full package is served until use_deltas adds more, and the full download sends the
    // single progress value 50 once it is given a sender.
    source.files = {{"App-2.0.0-full.nupkg", full_content}};
    source.progress_to_send = {50};
    // served_asset derives size 23 and the SHA-256 from full_content, so the target verifies only
    // while the source serves exactly those bytes.
    plan.target = served_asset("Full", "2.0.0", "App-2.0.0-full.nupkg", full_content);
  }

  // Adds a base package on disk and `count` served deltas 1.1.0, 1.2.0, ... to the plan.
  void use_deltas(int count) {
    kelvane::test::write_file(packages / "App-1.0.0-full.nupkg", "base");
    plan.base = served_asset("Full", "1.0.0", "App-1.0.0-full.nupkg", "base");
    // served_asset sets no SHA-1, so after this the base record carries a size but no hash.
    plan.base->sha256.clear();
    // For count 3 this serves "delta 1.1.0", "delta 1.2.0" and "delta 1.3.0", each described by
    // its own size and hash, so editing source.files afterwards makes that delta fail
    // verification.
    for (int i = 1; i <= count; ++i) {
      const std::string version = "1." + std::to_string(i) + ".0";
      const std::string name = "App-" + version + "-delta.nupkg";
      source.files[name] = "delta " + version;
      plan.deltas.push_back(served_asset("Delta", version, name, source.files[name]));
    }
  }

  FwStatus run() {
    auto [sender, receiver] = make_progress_channel();
    // The sender is moved in; only `packages` and `updater` are read at call time, so a test may
    // change them before calling run().
    FwStatus result = download_plan(plan, std::move(sender), DownloadSetup{packages, updater, source, record_wait});
    // Cleared here so that a test calling run() several times sees only the values of its latest
    // call.
    progress.clear();
    // Ends only if download_plan dropped the sender.
    while (auto value = receiver.receive()) progress.push_back(*value);
    return result;
  }

  // Turning success into a fixed string lets a failed ASSERT_EQ print the actual error text.
  std::string error_of(const FwStatus& status) { return status ? "(success)" : status.error().display(); }

  kelvane::test::TempDir tmp;
  fs::path packages;
  fs::path updater;
  const std::string full_content = "the whole release 2.0.0";
  FakeSource source;
  UpdatePlan plan;
  std::vector<std::int16_t> progress;
  std::vector<milliseconds> waits;
  // Records each requested delay instead of sleeping.
  Sleeper record_wait = [this](milliseconds wait) { waits.push_back(wait); };
};

// Inheriting Rig gives each test a fresh rig and direct access to its members.
class DownloadTest : public ::testing::Test, public Rig {};

// A present target is accepted without verification: its bad content stays, nothing is fetched, no
// progress is sent and the base and stale partial file are not cleaned up; only the lock file is
// added.
TEST_F(DownloadTest, AFinalFileAlreadyThereIsTakenAsDone) {
  kelvane::test::write_file(packages / "App-2.0.0-full.nupkg", "corrupt, but present");
  kelvane::test::write_file(packages / "App-1.0.0-full.nupkg", "old");
  kelvane::test::write_file(packages / "App-1.5.0-full.partial", "stale");
  use_deltas(1);

  ASSERT_EQ(error_of(run()), "(success)");
  EXPECT_TRUE(source.downloads.empty());
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(names_in(packages), (std::vector<std::string>{".tarnwick_lock", "App-1.0.0-full.nupkg",
                                                          "App-1.5.0-full.partial", "App-2.0.0-full.nupkg"}));
  EXPECT_EQ(kelvane::test::read_file(packages / "App-2.0.0-full.nupkg"), "corrupt, but present");
}

// Besides the superseded package and delta, the unrelated Old-0.1.nupkg and other.partial also go,
// while files with other suffixes, a directory named like a package and the recovery subfolder
// stay.
TEST_F(DownloadTest, FullRouteDownloadsVerifiesAndRemovesOnlyWhatItSupersedes) {
  for (const char* name : {"App-1.0.0-full.nupkg", "App-1.1.0-delta.nupkg", "Old-0.1.nupkg", "App-2.0.0-full.partial",
                           "other.partial", "notes.txt", ".betaId", "kelvane-ready.json"}) {
    kelvane::test::write_file(packages / name, name);
  }
  fs::create_directories(packages / "kelvane-recovery");
  kelvane::test::write_file(packages / "kelvane-recovery" / "App-1.0.0-full.nupkg", "recovery copy");
  fs::create_directories(packages / "folder.nupkg");

  ASSERT_EQ(error_of(run()), "(success)");
  // The download is written to the .partial name even though a file of that name already exists.
  EXPECT_EQ(source.downloads, (std::vector<std::string>{"App-2.0.0-full.nupkg -> App-2.0.0-full.partial +progress"}));
  EXPECT_EQ(progress, (std::vector<std::int16_t>{50}));
  EXPECT_EQ(kelvane::test::read_file(packages / "App-2.0.0-full.nupkg"), full_content);
  EXPECT_EQ(names_in(packages),
            (std::vector<std::string>{".betaId", ".tarnwick_lock", "App-2.0.0-full.nupkg", "folder.nupkg",
                                      "kelvane-ready.json", "kelvane-recovery", "notes.txt"}));
  EXPECT_TRUE(fs::exists(packages / "kelvane-recovery" / "App-1.0.0-full.nupkg"));
  EXPECT_TRUE(fs::exists(tmp / "pkZx" / "neighbour.nupkg"));
  // No waits means the lock was taken on the first try.
  EXPECT_TRUE(waits.empty());
}

TEST_F(DownloadTest, CreatesAMissingPackageDirectory) {
  // Three missing levels, which download_plan has to create before it writes.
  packages = tmp / "deep" / "er" / "packages";
  ASSERT_EQ(error_of(run()), "(success)");
  EXPECT_EQ(kelvane::test::read_file(packages / "App-2.0.0-full.nupkg"), full_content);
}

TEST_F(DownloadTest, FullRouteFailuresAreReturnedAndLeaveTheDirectoryAsItWas) {
  const fs::path partial = packages / "App-2.0.0-full.partial";
  struct Case {
    const char* name;
    std::string served;  // what the source writes
    bool fails = false;
    std::string error;
    bool partial_stays = true;
  };
  // "short" has 5 bytes against the expected 23, so the size check fails first; the upper-case
  // text keeps all 23 bytes, so only the hash check can fail, and the actual hash is shown in
  // upper-case hex.
  const Case cases[] = {
      {"size differs", "short", false, "Size did not match for " + partial.string() + " (expected 23, actual 5)"},
      {"hash differs", "THE WHOLE RELEASE 2.0.0", false,
       "Checksum did not match for " + partial.string() + " (expected " + plan.target.sha256 + ", actual " +
           to_hex(sha256_raw("THE WHOLE RELEASE 2.0.0"), HexCase::Upper) + ")"},
      {"download fails", "", true, "cannot fetch App-2.0.0-full.nupkg", false},
  };
  // The fake never writes a file for a failing download and the partial file was removed above, so
  // in the last case none is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(partial);
    // Recreated every round so that each case can show the base is not removed after a failure.
    kelvane::test::write_file(packages / "App-1.0.0-full.nupkg", "old");
    source.files["App-2.0.0-full.nupkg"] = c.served;
    // `failing` is never cleared, so this must stay the last case or later cases would fail to
    // download too.
    if (c.fails) source.failing.insert("App-2.0.0-full.nupkg");

    EXPECT_EQ(error_of(run()), c.error);
    EXPECT_EQ(fs::exists(partial), c.partial_stays);
    EXPECT_FALSE(fs::exists(packages / "App-2.0.0-full.nupkg"));
    EXPECT_TRUE(fs::exists(packages / "App-1.0.0-full.nupkg")) << "nothing is cleaned up after a failure";
  }
}

TEST_F(DownloadTest, DeltaRouteRebuildsTheTargetThroughTheNativeUpdater) {
  // The stale 0.9.0 partial file written next must be gone after a successful patch.
  use_deltas(3);
  kelvane::test::write_file(packages / "App-0.9.0-full.partial", "stale");

  ASSERT_EQ(error_of(run()), "(success)");
  // Expected values: 0, 23, 46 and 70 during the three deltas, then 100 once the target is in
  // place; the deltas are fetched without a progress sender.
  EXPECT_EQ(progress, (std::vector<std::int16_t>{0, 23, 46, 70, 100}));
  EXPECT_EQ(source.downloads, (std::vector<std::string>{"App-1.1.0-delta.nupkg -> App-1.1.0-delta.partial",
                                                        "App-1.2.0-delta.nupkg -> App-1.2.0-delta.partial",
                                                        "App-1.3.0-delta.nupkg -> App-1.3.0-delta.partial"}));
  // Paths in the argument file are joined with "/" onto the package directory.
  const std::string dir = packages.string() + "/";
  // Expected updater arguments, one per line: "patch", the base after --old, the partial target
  // after --output, then one --delta per delta in plan order.
  EXPECT_EQ(kelvane::test::read_file(tmp / "VuvavaVoz.args"),
            "patch\n--old\n" + dir + "App-1.0.0-full.nupkg\n--output\n" + dir + "App-2.0.0-full.partial\n" +
                "--delta\n" + dir + "App-1.1.0-delta.nupkg\n--delta\n" + dir + "App-1.2.0-delta.nupkg\n--delta\n" +
                dir + "App-1.3.0-delta.nupkg\n");
  // The updater's output is trusted as it is; the base, the deltas and stale partial files go.
  EXPECT_EQ(kelvane::test::read_file(packages / "App-2.0.0-full.nupkg"), "patched");
  // Only the lock file and the patched target remain.
  EXPECT_EQ(names_in(packages), (std::vector<std::string>{".tarnwick_lock", "App-2.0.0-full.nupkg"}));
}

TEST_F(DownloadTest, AFailingDeltaRouteFallsBackToTheFullDownload) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> spoil;
    std::vector<std::int16_t> progress;
    std::size_t delta_downloads;
  };
  // "delta 1.2.X" has the same length as "delta 1.2.0", so it passes the size check and fails only
  // the hash check, which stops the delta route after two downloads.
  const Case cases[] = {
      {"updater exits with 1",
       [](Rig& t) { kelvane::test::write_file(t.tmp / "VuvavaVoz.exit", "1"); },
       {0, 23, 46, 70, 50},
       3},
      {"updater cannot start", [](Rig& t) { t.updater = t.tmp / "missing"; }, {0, 23, 46, 70, 50}, 3},
      {"second delta corrupt", [](Rig& t) { t.source.files["App-1.2.0-delta.nupkg"] = "delta 1.2.X"; }, {0, 50}, 2},
      {"first delta download fails", [](Rig& t) { t.source.failing.insert("App-1.1.0-delta.nupkg"); }, {50}, 1},
  };
  // Each case spoils a fresh Rig, because the spoils change the source, updater path or files in
  // ways the next case must not see.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig t;
    t.use_deltas(3);
    c.spoil(t);

    ASSERT_EQ(t.error_of(t.run()), "(success)");
    EXPECT_EQ(t.progress, c.progress);
    // The extra download is the full fallback, which always comes last.
    ASSERT_EQ(t.source.downloads.size(), c.delta_downloads + 1);
    EXPECT_EQ(t.source.downloads.back(), "App-2.0.0-full.nupkg -> App-2.0.0-full.partial +progress");
    EXPECT_EQ(kelvane::test::read_file(t.packages / "App-2.0.0-full.nupkg"), t.full_content);
    // Even after a fallback the deltas and the base are removed.
    EXPECT_TRUE(list_files_with_suffix(t.packages, "-delta.nupkg").empty());
    EXPECT_FALSE(fs::exists(t.packages / "App-1.0.0-full.nupkg"));
  }
}

// Cleanup removes "-delta.nupkg" files, so a target with that suffix must be spared while the old
// delta still goes.
TEST_F(DownloadTest, ATargetNamedLikeADeltaSurvivesItsOwnCleanUp) {
  plan.target.file_name = "App-2.0.0-delta.nupkg";
  source.files["App-2.0.0-delta.nupkg"] = full_content;
  kelvane::test::write_file(packages / "App-1.0.0-delta.nupkg", "old delta");

  ASSERT_EQ(error_of(run()), "(success)");
  EXPECT_EQ(names_in(packages), (std::vector<std::string>{".tarnwick_lock", "App-2.0.0-delta.nupkg"}));
}

TEST_F(DownloadTest, GivesUpAfterFourAttemptsWhileAnotherProcessHoldsTheLock) {
  // The holder keeps the lock file locked for the whole test, so every attempt by download_plan
  // fails.
  test::LockHolder holder(packages / ".tarnwick_lock");

  EXPECT_EQ(error_of(run()), "IO error: Failed to lock file: " + system_error(EAGAIN).render());
  // Three waits of 333, 666 and 1000 ms fall between four attempts; after that the EAGAIN error is
  // returned before anything is downloaded.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(333), milliseconds(666), milliseconds(1000)}));
  EXPECT_TRUE(source.downloads.empty());
  EXPECT_TRUE(progress.empty());
}

TEST(VerifyDownloadedFile, ComparesSizeThenTheStrongestHashGiven) {
  kelvane::test::TempDir dir;
  const fs::path file = dir / "App.nupkg";
  kelvane::test::write_file(file, "abc");
  const std::string f = file.string();
  // These are the upper-case hex SHA-256 and SHA-1 digests of the file content "abc".
  const std::string sha256_abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::string sha1_abc = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    const char* name;
    AssetRecord asset;
    std::string error;  // empty: verifies
  };
  // Upper- and lower-case hashes both match, a non-empty SHA-256 is used even when the SHA-1 would
  // match, a shortened SHA-256 is compared and fails, with no SHA-256 the SHA-1 decides even when
  // it is empty, and a wrong size is reported before any hash.
  const Case cases[] = {
      {"SHA-256 in lower case", hashes("00", lower(sha256_abc), 3), ""},
      {"no SHA-256, SHA-1 in lower case", hashes(lower(sha1_abc), "", 3), ""},
      {"SHA-256 decides even when SHA-1 matches", hashes(sha1_abc, std::string(64, 'a'), 3),
       "Checksum did not match for " + f + " (expected " + std::string(64, 'a') + ", actual " + sha256_abc + ")"},
      {"SHA-256 must have its full length", hashes("", sha256_abc.substr(0, 63), 3),
       "Checksum did not match for " + f + " (expected " + sha256_abc.substr(0, 63) + ", actual " + sha256_abc + ")"},
      {"neither hash", hashes("", "", 3), "Checksum did not match for " + f + " (expected , actual " + sha1_abc + ")"},
      {"size first", hashes("", sha256_abc, 4), "Size did not match for " + f + " (expected 4, actual 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_downloaded_file(file, c.asset);
    EXPECT_EQ(verified ? "" : verified.error().display(), c.error);
  }
}

TEST(VerifyDownloadedFile, HashesFilesSpanningManyBlocks) {
  kelvane::test::TempDir dir;
  std::string content;
  // 70000 bytes are one 65536-byte block plus 4464 more, so a final short block has to be hashed
  // too.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>('a' + i % 26);  // not a multiple of 64 KiB
  kelvane::test::write_file(dir / "big", content);
  // to_hex is called without a case argument; the earlier test shows the comparison accepts either
  // case.
  auto verified = verify_downloaded_file(dir / "big", hashes("", to_hex(sha256_raw(content)), content.size()));
  EXPECT_TRUE(verified.has_value()) << verified.error().display();
}

// A missing file gives an Io error with the operating system's message and code rather than a size
// or checksum error.
TEST(VerifyDownloadedFile, AMissingFileIsAnIoError) {
  kelvane::test::TempDir dir;
  auto verified = verify_downloaded_file(dir / "gone", hashes("", "", 1));
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().kind(), FrameworkError::Kind::Io);
  EXPECT_EQ(verified.error().display(),
            "IO error: Cannot open " + (dir / "gone").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvane::framework
