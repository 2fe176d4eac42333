// The reference native installer VuvavaVoz, driven through its command lines: "apply" installs a package
// as a bundle (fresh or over an old one) or refuses it before touching anything, and "patch" rebuilds a
// full package from deltas.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/launcher_support.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

// Declared for posix_spawn below, so the sleep process inherits this test's environment.
extern char** environ;

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// After an apply, Contents/Resources/tw.version must equal this exact text, so the tests compare
// that file with the same string.
std::string manifest(const std::string& version) {
  return "<package><metadata><id>Game</id><version>" + version + "</version></metadata></package>";
}

// root_ is not created here, so the first apply in each test installs a fresh bundle into an
// Applications folder that should hold nothing else.
class InstallerTest : public ::testing::Test {
 protected:
  // A release: a stand-in updater that records how it was started, a data file, and a framework-style
  // folder with relative links that stay inside the tree.
  test::ZipBuilder release(const std::string& version) const {
    // Each start appends one line: the arguments, then both variables or "unset". The install hook
    // gives "--tarnapp-install 1.0.0 restart=unset firstrun=unset", and a launch with no arguments
    // gives a line starting with a space.
    const std::string updater =
        "#!/bin/sh\necho \"$* restart=${TARNWICK_RESTART-unset} firstrun=${TARNWICK_FIRSTRUN-unset}\" >> " +
        record_.string() + "\n";
    test::ZipBuilder zip;
    // Entries under lib/app/ land under root_, so lib/app/Contents/x becomes root_/Contents/x.
    // Mode 0100755 is an executable file, 0100600 a private file whose mode the first test checks,
    // and 0120777 a symbolic link whose content is its target. Current points to A and Resources
    // to Versions/Current/Resources, both inside the tree.
    zip.file("Game.nuspec", manifest(version))
        .directory("lib/app/")
        .directory("lib/app/Contents/")
        .file("lib/app/Contents/MacOS/kelvane-updater", updater)
        .unix_mode(0100755)
        .file("lib/app/Contents/data-" + version + ".txt", "data " + version, ZipCompression::Deflate)
        .unix_mode(0100600)
        .file("lib/app/Contents/Kit.framework/Versions/A/Resources/info", "kit")
        .unix_mode(0100644)
        .file("lib/app/Contents/Kit.framework/Versions/Current", "A")
        .unix_mode(0120777)
        .file("lib/app/Contents/Kit.framework/Resources", "Versions/Current/Resources")
        .unix_mode(0120777);
    return zip;
  }
  // Runs the installer's apply with --silent against root_, keeping packages in packages_ and
  // logging to log_; wait_pid is 0 when there is no process to wait for.
  test::RunResult apply(const fs::path& package, pid_t wait_pid = 0) const {
    return test::run_program(KELVANE_INSTALLER_EXE,
                             {"apply", "--package", package.string(), "--waitPid", std::to_string(wait_pid), "--silent",
                              "--root", root_.string(), "--packageDir", packages_.string(), "--log", log_.string()});
  }
  // Drops the final newline and keeps the text after the last remaining newline, or all of it when
  // there is none, since npos + 1 is 0. It then keeps the part after the first space, so "T1 apply
  // failed\n" gives "apply failed".
  std::string last_log_line() const {
    std::string log = test::read_file(log_);
    if (!log.empty()) log.pop_back();
    const std::string line = log.substr(log.rfind('\n') + 1);
    return line.substr(line.find(' ') + 1);  // without the time
  }
  // Names in the folder holding root_; a staging or old bundle left next to Game.app would break
  // the expected one-name list.
  std::vector<std::string> beside_root() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) names.push_back(entry.path().filename());
    return names;
  }

  // Declared first, because members are initialised in declaration order and the paths below are
  // built from tmp_.
  test::TempDir tmp_;
  fs::path root_ = tmp_ / "Applications" / "Game.app";
  fs::path packages_ = tmp_ / "packages";
  fs::path log_ = tmp_ / "native.log";
  fs::path record_ = tmp_ / "started";
};

TEST_F(InstallerTest, InstallsAFreshBundleThenSwapsInTheNextRelease) {
  const fs::path v1 = release("1.0.0").write(tmp_ / "Game-1.0.0-full.nupkg");
  auto first = apply(v1);
  ASSERT_EQ(first.exit_status, 0) << test::read_file(log_);
  EXPECT_EQ(first.out + first.err, "");
  // The hook, then the start for the first run (left running: wait for its line).
  const std::string first_run = "--tarnapp-install 1.0.0 restart=unset firstrun=unset\n restart=unset firstrun=1\n";
  // Up to 3000 polls of 10 ms, 30 s in all, because the game is still running and writing its line
  // when apply returns.
  for (int i = 0; i < 3000 && test::read_file(record_) != first_run; ++i) ::usleep(10000);
  EXPECT_EQ(test::read_file(record_), first_run);
  EXPECT_EQ(test::read_file(root_ / "Contents" / "data-1.0.0.txt"), "data 1.0.0");
  EXPECT_EQ(test::read_file(root_ / "Contents" / "Resources" / "tw.version"), manifest("1.0.0"));
  EXPECT_EQ(test::read_file(root_ / "Contents" / "Kit.framework" / "Resources" / "info"), "kit");
  EXPECT_EQ(fs::read_symlink(root_ / "Contents" / "Kit.framework" / "Versions" / "Current"), "A");
  struct stat data {};
  ASSERT_EQ(::stat((root_ / "Contents" / "data-1.0.0.txt").c_str(), &data), 0);
  // The 0600 set on the zip entry survives the install.
  EXPECT_EQ(data.st_mode & 07777, 0600u);
  EXPECT_EQ(test::read_file(packages_ / "Game-1.0.0-full.nupkg"), test::read_file(v1));  // kept for deltas

  // The next release waits for the given process, then replaces the whole bundle.
  fs::remove(record_);
  const fs::path v2 = release("2.0.0").write(tmp_ / "Game-2.0.0-full.nupkg");
  // A process that lives 0.3 s, for the installer to wait on.
  pid_t sleeper = -1;
  const char* sleep_argv[] = {"/bin/sleep", "0.3", nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr, const_cast<char**>(sleep_argv), environ), 0);
  auto second = apply(v2, sleeper);
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), sleeper);  // it had ended before the installer returned
  ASSERT_EQ(second.exit_status, 0) << test::read_file(log_);
  // After an update the hook word is --tarnapp-updated, and the relaunch sees restart=1 instead of
  // firstrun=1.
  const std::string restart = "--tarnapp-updated 2.0.0 restart=unset firstrun=unset\n restart=1 firstrun=unset\n";
  for (int i = 0; i < 3000 && test::read_file(record_) != restart; ++i) ::usleep(10000);
  EXPECT_EQ(test::read_file(record_), restart);
  EXPECT_FALSE(fs::exists(root_ / "Contents" / "data-1.0.0.txt"));
  EXPECT_EQ(test::read_file(root_ / "Contents" / "data-2.0.0.txt"), "data 2.0.0");
  EXPECT_EQ(test::read_file(root_ / "Contents" / "Resources" / "tw.version"), manifest("2.0.0"));
  EXPECT_EQ(beside_root(), std::vector<std::string>{"Game.app"});  // no half-built or old bundle left
}

TEST_F(InstallerTest, RefusesAnUnsafePackageBeforeTouchingTheBundle) {
  struct Case {
    std::string name;
    std::string package;
    std::string message;
  };
  // Builds a valid 2.0.0 release, adds the case's entries and returns the raw bytes, so a case can
  // still edit them afterwards.
  const auto plus = [this](auto&& extend) {
    test::ZipBuilder zip = release("2.0.0");
    extend(zip);
    return zip.bytes();
  };
  // replace_bytes swaps strings of equal length ("lib/app/AA/evil" and "lib/app/../evil" are both
  // 15 bytes), so sizes in the archive still match while names or stored content change.
  // "CORRUPTME" to "CORRUPTED" alters the data but not its recorded checksum.
  const std::vector<Case> cases = {
      {"climbing name",
       test::replace_bytes(plus([](auto& z) { z.file("lib/app/AA/evil", "x"); }), "lib/app/AA/evil", "lib/app/../evil"),
       "Unsafe package entry"},
      {"duplicate",
       test::replace_bytes(plus([](auto& z) { z.file("lib/app/a1", "x").file("lib/app/a2", "y"); }), "lib/app/a2",
                           "lib/app/a1"),
       "Duplicate package entry"},
      {"link out of the tree", plus([](auto& z) { z.file("lib/app/Contents/up", "../..").unix_mode(0120777); }),
       "Package link points outside lib/app/: lib/app/Contents/up"},
      {"absolute link", plus([](auto& z) { z.file("lib/app/etc", "/etc").unix_mode(0120777); }),
       "Package link points outside lib/app/: lib/app/etc"},
      {"entry through a link",
       plus([](auto& z) { z.file("lib/app/link", "Contents").unix_mode(0120777).file("lib/app/link/evil", "x"); }),
       "Package entry inside a symbolic link: lib/app/link/evil"},
      {"links that climb out together", plus([](auto& z) {
         // A resolves to lib/app/Contents/.., which is lib/app/ and allowed. B then goes to
         // lib/app/Contents/A/.., that is lib/app/.., outside the tree. Only the pair together
         // escapes, so B is the link reported.
         z.file("lib/app/Contents/A", "..").unix_mode(0120777).file("lib/app/B", "Contents/A/..").unix_mode(0120777);
       }),
       "Package link points outside lib/app/: lib/app/B"},
      {"damaged content",
       test::replace_bytes(plus([](auto& z) { z.file("lib/app/zz", "CORRUPTME"); }), "CORRUPTME", "CORRUPTED"),
       "lib/app/zz: Invalid checksum"},
      {"no manifest", test::replace_bytes(release("2.0.0").bytes(), "Game.nuspec", "Game.nuspek"),
       "No .nuspec manifest found"},
  };
  // A 1.0.0 install comes first, so each refusal can be checked against an existing bundle.
  const fs::path v1 = release("1.0.0").write(tmp_ / "Game-1.0.0-full.nupkg");
  ASSERT_EQ(apply(v1).exit_status, 0);
  for (const auto& c : cases) {
    // Every case rewrites the same path, so no earlier case's package remains.
    const fs::path package = tmp_ / "Game-2.0.0-full.nupkg";
    test::write_file(package, c.package);
    auto result = apply(package);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    // Only the last line is compared, because log_ is shared by every apply in the test.
    EXPECT_EQ(last_log_line(), "apply failed, the bundle is unchanged: " + c.message) << c.name;
    EXPECT_EQ(test::read_file(root_ / "Contents" / "Resources" / "tw.version"), manifest("1.0.0")) << c.name;
    EXPECT_TRUE(fs::exists(root_ / "Contents" / "data-1.0.0.txt")) << c.name;
    EXPECT_EQ(beside_root(), std::vector<std::string>{"Game.app"}) << c.name;
  }
}

TEST_F(InstallerTest, PatchRebuildsTheFullPackageFromDeltas) {
  // The release tool packs each version into tmp_ as Game-<version>-full.nupkg, the names used
  // below.
  for (const char* version : {"1.0.0", "1.1.0"}) {
    const fs::path app = tmp_ / version;
    fs::create_directories(app / "Contents");
    test::write_file(app / "Contents" / "level.dat", std::string("level of ") + version);
    auto packed = test::run_program(KELVANE_RELEASE_EXE, {"pack", "--id", "Game", "--version", version, "--app-dir",
                                                          app.string(), "--output-dir", tmp_.path().string()});
    ASSERT_EQ(packed.exit_status, 0) << packed.err;
  }
  const fs::path old_package = tmp_ / "Game-1.0.0-full.nupkg";
  const fs::path new_package = tmp_ / "Game-1.1.0-full.nupkg";
  // The delta from 1.0.0 to 1.1.0 is written as Game-1.1.0-delta.nupkg.
  auto delta = test::run_program(KELVANE_RELEASE_EXE, {"delta", "--old", old_package.string(), "--new",
                                                       new_package.string(), "--output-dir", tmp_.path().string()});
  ASSERT_EQ(delta.exit_status, 0) << delta.err;
  const fs::path delta_package = tmp_ / "Game-1.1.0-delta.nupkg";

  const fs::path output = tmp_ / "patched.partial";
  auto patched = test::run_program(KELVANE_INSTALLER_EXE, {"patch", "--old", old_package.string(), "--output",
                                                           output.string(), "--delta", delta_package.string()});
  EXPECT_EQ(patched.exit_status, 0) << patched.err;
  // Patching must reproduce the new full package byte for byte.
  EXPECT_EQ(test::read_file(output), test::read_file(new_package));

  // The delta does not start from the new package: nothing is written and the status says so.
  const fs::path refused = tmp_ / "refused.partial";
  auto wrong_base = test::run_program(KELVANE_INSTALLER_EXE, {"patch", "--old", new_package.string(), "--output",
                                                              refused.string(), "--delta", delta_package.string()});
  EXPECT_EQ(wrong_base.exit_status, 1);
  // Errors go to standard error, prefixed with the installer's name.
  EXPECT_TRUE(wrong_base.err.starts_with("VuvavaVoz: ")) << wrong_base.err;
  EXPECT_FALSE(fs::exists(refused));

  // Without --delta, the usage message opens standard error and the status is 1.
  auto usage = test::run_program(KELVANE_INSTALLER_EXE, {"patch", "--old", old_package.string()});
  EXPECT_EQ(usage.exit_status, 1);
  EXPECT_TRUE(usage.err.starts_with("VuvavaVoz: missing --delta\n")) << usage.err;
}

}  // namespace
}  // namespace kelvane
