// The launcher and the startup sequence on the real executable: a temporary bundle
// Game.app/Contents/MacOS with the updater, the demo game and a recording native-installer stand-in,
// HOME and the update cache in the temporary folder.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/launcher_support.h"
#include "support/dev_key.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The updater prints each failure as this single JSON line. The message is inserted as is, so
// expected messages must need no escaping.
std::string error_line(const std::string& message) { return "{\"event\":\"error\",\"message\":\"" + message + "\"}\n"; }

class LauncherTest : public ::testing::Test {
 protected:
  // Builds Game.app/Contents with MacOS and Resources before each test. The tw.version manifest
  // gives version 1.0.0, which the game prints as "KelvanesGame 1.0.0".
  LauncherTest() {
    fs::create_directories(macos_);
    fs::create_directories(bundle_ / "Contents" / "Resources");
    fs::create_directories(tmp_ / "home");
    // Linked, not copied: the program path is the path it was started with, so the bundle is where the
    // links are.
    fs::create_symlink(KELVANE_UPDATER_EXE, updater_);
    // The game is started from beside the updater under this name; removing it gives the
    // missing-game case.
    fs::create_symlink(KELVANE_GAME_EXE, macos_ / "KelvanesGame");
    // A real copy, not a link: the recovery test reads the VuvavaVoz.args file that appears next
    // to it.
    fs::copy_file(KELVANE_FAKE_NATIVE_UPDATER, macos_ / "VuvavaVoz");
    test::write_file(bundle_ / "Contents" / "Resources" / "tw.version",
                     "<package><metadata><id>KelvanesGame</id><version>1.0.0</version></metadata></package>");
  }

  // The caller's variables come first, then HOME and the cache redirected into tmp_.
  // StartedProgram drops inherited variables of the same names, and the listed removals keep an
  // outside update source or startup marker from changing results.
  test::StartOptions options(std::vector<std::string> overrides = {}) const {
    overrides.push_back("HOME=" + (tmp_ / "home").string());
    overrides.push_back("KELVANE_UPDATE_CACHE=" + cache_.string());
    test::StartOptions start;
    start.env_overrides = std::move(overrides);
    start.env_removals = {"KELVANE_UPDATE_SOURCE", "TARNWICK_DEBUG", "TARNWICK_FIRSTRUN", "TARNWICK_RESTART"};
    return start;
  }
  json report() const { return json::parse(test::read_file(report_)); }
  // Files in the cache whose names start with "startup-", the acknowledgement files named after
  // the launcher's pid; the list is empty when the cache was never created.
  std::vector<std::string> acknowledgement_files() const {
    std::vector<std::string> names;
    if (!fs::exists(cache_)) return names;
    for (const auto& entry : fs::directory_iterator(cache_)) {
      const std::string name = entry.path().filename();
      if (name.starts_with("startup-")) names.push_back(name);
    }
    return names;
  }
  // Gives the installation a recovery copy of release 0.9.0: a package packed by the release tool,
  // its feed signed with the build's development seed, and the record that vouches for it.
  void add_recovery_copy() {
    const fs::path app = tmp_ / "app-0.9.0";
    fs::create_directories(app / "Contents" / "MacOS");
    test::write_file(app / "Contents" / "MacOS" / "KelvanesGame", "0.9.0");
    // A 40-character commit, used as both the required backend commit and the source commit.
    const std::string commit(40, 'a');
    auto packed =
        test::run_program(KELVANE_RELEASE_EXE, {"pack", "--id", "KelvanesGame", "--version", "0.9.0", "--app-dir",
                                                app.string(), "--output-dir", tmp_.path().string()});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
    const fs::path package = tmp_ / "KelvanesGame-0.9.0-full.nupkg";
    auto fed = test::run_program(
        KELVANE_RELEASE_EXE, {"feed", "--minimum-client-version", "0.9.0", "--required-backend-commit", commit,
                              "--source-commit", commit, "--output", (tmp_ / "feed.json").string(), package.string()});
    ASSERT_EQ(fed.exit_status, 0) << fed.err;
    auto signed_feed =
        test::run_program(KELVANE_UPDATER_EXE, {"sign-feed", (tmp_ / "feed.json").string(),
                                                test::dev_seed_file()->string(), (tmp_ / "feed.signed.json").string()});
    ASSERT_EQ(signed_feed.exit_status, 0) << signed_feed.out;
    // The cache's recovery folder gets the package and a release.json that wraps the signed feed
    // as "envelope" beside its version.
    const fs::path recovery = cache_ / "kelvane-recovery";
    fs::create_directories(recovery);
    fs::copy_file(package, recovery / package.filename());
    test::write_file(recovery / "release.json",
                     R"({"envelope":)" + test::read_file(tmp_ / "feed.signed.json") + R"(,"version":"0.9.0"})");
  }

  // Declared first, because the paths below are initialised from it in declaration order.
  test::TempDir tmp_;
  fs::path bundle_ = tmp_ / "Game.app";
  fs::path macos_ = bundle_ / "Contents" / "MacOS";
  fs::path updater_ = macos_ / "kelvane-updater";
  fs::path cache_ = tmp_ / "cache";
  fs::path report_ = tmp_ / "report.json";
};

TEST_F(LauncherTest, TheGameGetsTheWordsTheVariablesAndNothingElse) {
  // An inherited descriptor the launcher did not open, and the markers of a restart after an update.
  const int extra = ::open((tmp_ / "extra").c_str(), O_WRONLY | O_CREAT, 0600);
  // Both markers are set so the test can check that they do not reach the game.
  auto opts = options({"TARNWICK_FIRSTRUN=1", "TARNWICK_RESTART=1"});
  opts.extra_fd = extra;
  // The empty word checks that empty arguments are passed on as well.
  const std::vector<std::string> words = {"-windowed", "--level", "3", "", "--report", report_.string()};
  test::StartedProgram launcher(updater_, words, tmp_.path(), opts);
  ::close(extra);
  const pid_t pid = launcher.pid();
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_EQ(launcher.out(), "KelvanesGame 1.0.0\n");
  EXPECT_EQ(launcher.err(), "");

  const json seen = report();
  EXPECT_EQ(seen["args"], json(words));
  // Descriptor 7 was given to the launcher, yet only the standard three reach the game.
  EXPECT_EQ(seen["descriptors"], json({0, 1, 2}));
  EXPECT_EQ(seen["sigpipe_default"], true);
  EXPECT_EQ(seen["environment"]["KELVANE_UPDATER_EXE"], updater_.string());
  // Named after the launcher's process id: pid 4242 gives cache_/startup-4242.ack.
  EXPECT_EQ(seen["environment"]["KELVANE_UPDATER_ACK"],
            (cache_ / ("startup-" + std::to_string(pid) + ".ack")).string());
  EXPECT_EQ(seen["environment"]["TARNWICK_FIRSTRUN"], nullptr);
  EXPECT_EQ(seen["environment"]["TARNWICK_RESTART"], nullptr);
  EXPECT_EQ(acknowledgement_files(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(cache_ / "kelvane-play.lock"));
}

// Started by a relative path through a linked bundle, from tmp_. KELVANE_UPDATER_EXE must be that
// path made absolute from the starting folder, not the resolved real bundle.
TEST_F(LauncherTest, TheProgramPathKeepsTheLinkedBundleAndTheStartingFolder) {
  fs::create_directory_symlink(bundle_, tmp_ / "Linked.app");
  auto opts = options();
  opts.cwd = tmp_.path();
  test::StartedProgram launcher("Linked.app/Contents/MacOS/kelvane-updater", {"--report", report_.string()},
                                tmp_.path(), opts);
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_EQ(launcher.out(), "KelvanesGame 1.0.0\n");
  EXPECT_EQ(report()["environment"]["KELVANE_UPDATER_EXE"],
            (tmp_ / "Linked.app" / "Contents" / "MacOS" / "kelvane-updater").string());
}

// Without a recovery copy, a missing acknowledgement changes nothing visible. Statuses pass
// through, death by signal gives 1 rather than 128 plus the signal, and no VuvavaVoz.args shows
// the native installer never ran.
TEST_F(LauncherTest, ExitStatusesWithoutARecoveryCopy) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
  };
  const std::string started = "KelvanesGame 1.0.0\n";
  const std::string crashed = started + "KelvanesGame: crashing before acknowledging the start\n";
  const std::vector<Case> cases = {
      {{"--exit-code", "3"}, 3, started},              // acknowledged: no recovery
      {{"--no-ack"}, 0, started},                      // a clean exit needs no acknowledgement
      {{"--no-ack", "--exit-code", "3"}, 3, started},  // recovery fails silently
      {{"--crash"}, 1, crashed},                       // a signal gives 1
  };
  for (const auto& c : cases) {
    test::StartedProgram launcher(updater_, c.words, tmp_.path(), options());
    EXPECT_EQ(launcher.wait(), c.status) << c.words[0];
    EXPECT_EQ(launcher.out(), c.out) << c.words[0];
    EXPECT_EQ(launcher.err(), "") << c.words[0];
    EXPECT_EQ(acknowledgement_files(), std::vector<std::string>{}) << c.words[0];
    EXPECT_FALSE(fs::exists(macos_ / "VuvavaVoz.args")) << c.words[0];
  }
}

// With a recovery copy, a crash before acknowledgement makes the launcher report restarting, exit
// 0 and start the native installer on the recovery package, waiting for the launcher's own pid.
TEST_F(LauncherTest, AGameThatDiesBeforeAcknowledgingIsRecovered) {
  if (!test::dev_seed_file()) GTEST_SKIP() << "the build embeds a deployer's key";
  add_recovery_copy();
  test::StartedProgram launcher(updater_, {"--crash"}, tmp_.path(), options());
  const pid_t pid = launcher.pid();
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_EQ(launcher.out(),
            "KelvanesGame 1.0.0\nKelvanesGame: crashing before acknowledging the start\n"
            "{\"event\":\"result\",\"state\":\"restarting\"}\n");
  // The installer is not waited for, so its record may appear after the launcher has exited.
  ASSERT_TRUE(test::wait_for_file(macos_ / "VuvavaVoz.args"));
  // The package path given is in the cache itself, not in the kelvane-recovery folder it was put
  // in.
  EXPECT_EQ(test::read_file(macos_ / "VuvavaVoz.args"),
            "apply\n--package\n" + (cache_ / "KelvanesGame-0.9.0-full.nupkg").string() + "\n--waitPid\n" +
                std::to_string(pid) + "\n--silent\n--root\n" + bundle_.string() + "\n--packageDir\n" + cache_.string() +
                "\n--log\n" + (cache_ / "kelvane-native.log").string() + "\n");
}

// With no game and no recovery copy, the launch error is the single error line and the status is
// 1.
TEST_F(LauncherTest, AMissingGameIsReportedWhenRecoveryFails) {
  fs::remove(macos_ / "KelvanesGame");
  test::StartedProgram launcher(updater_, {}, tmp_.path(), options());
  EXPECT_EQ(launcher.wait(), 1);
  EXPECT_EQ(launcher.out(), error_line("Cannot launch the game: No such file or directory (os error 2)"));
  EXPECT_EQ(launcher.err(), "");
}

// The first game keeps running until the go file exists; waiting for its report makes sure it
// holds the installation's lock.
TEST_F(LauncherTest, ASecondLauncherIsRefusedWhileTheFirstGameRuns) {
  const fs::path go = tmp_ / "go";
  test::StartedProgram first(updater_, {"--report", report_.string(), "--wait-for", go.string()}, tmp_.path(),
                             options());
  ASSERT_TRUE(test::wait_for_file(report_));
  test::StartedProgram second(updater_, {"--report", (tmp_ / "second.json").string()}, tmp_.path(), options());
  EXPECT_EQ(second.wait(), 1);
  // Error 11 comes from the held lock, and the missing second report shows the second game never
  // started.
  EXPECT_EQ(second.out(), error_line("The game is already running from this installation: Resource temporarily "
                                     "unavailable (os error 11)"));
  EXPECT_FALSE(fs::exists(tmp_ / "second.json"));
  test::write_file(go, "");
  EXPECT_EQ(first.wait(), 0);
  // The lock went with the first launcher.
  test::StartedProgram third(updater_, {}, tmp_.path(), options());
  EXPECT_EQ(third.wait(), 0);
}

// A folder that is not a bundle has no manifest, so the game prints "(no installed manifest)", its
// exit code 5 passes through, and no cache is created.
TEST_F(LauncherTest, OutsideABundleTheGameRunsWithoutLockOrAcknowledgement) {
  const fs::path loose = tmp_ / "loose";
  fs::create_directories(loose);
  fs::create_symlink(KELVANE_UPDATER_EXE, loose / "kelvane-updater");
  fs::create_symlink(KELVANE_GAME_EXE, loose / "KelvanesGame");
  test::StartedProgram launcher(loose / "kelvane-updater", {"--report", report_.string(), "--exit-code", "5"},
                                tmp_.path(), options({"TARNWICK_FIRSTRUN=1"}));
  EXPECT_EQ(launcher.wait(), 5);
  EXPECT_EQ(launcher.out(), "KelvanesGame (no installed manifest)\n");
  const json seen = report();
  EXPECT_EQ(seen["environment"]["KELVANE_UPDATER_EXE"], (loose / "kelvane-updater").string());
  EXPECT_EQ(seen["environment"]["KELVANE_UPDATER_ACK"], nullptr);
  EXPECT_EQ(seen["environment"]["TARNWICK_FIRSTRUN"], "1");  // no installation: the markers stay
  EXPECT_FALSE(fs::exists(cache_));
}

TEST_F(LauncherTest, AHookInvocationEndsBeforeTheGameUnlessDebugging) {
  // A hook word with its version ends the updater at once, with status 0 and no output.
  auto hook =
      test::run_program(updater_, {"--tarnapp-install", "1.0"}, options().env_overrides, options().env_removals);
  EXPECT_EQ(hook.exit_status, 0);
  EXPECT_EQ(hook.out, "");
  EXPECT_EQ(hook.err, "");

  // With TARNWICK_DEBUG present, even when empty, an upper-case hook word with its version still
  // goes to the game with every other word.
  test::StartedProgram debugging(updater_, {"--TARNAPP-UPDATED", "1.0", "--report", report_.string()}, tmp_.path(),
                                 options({"TARNWICK_DEBUG="}));
  EXPECT_EQ(debugging.wait(), 0);
  EXPECT_EQ(debugging.out(), "KelvanesGame 1.0.0\n");
  EXPECT_EQ(report()["args"], json({"--TARNAPP-UPDATED", "1.0", "--report", report_.string()}));

  // A hook word alone is no hook invocation: the game gets it.
  test::StartedProgram alone(updater_, {"--tarnapp-install"}, tmp_.path(), options());
  EXPECT_EQ(alone.wait(), 0);
  EXPECT_EQ(alone.out(), "KelvanesGame 1.0.0\n");
}

}  // namespace
}  // namespace kelvane
