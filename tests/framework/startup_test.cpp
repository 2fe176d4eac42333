/*
 * Tests run_startup on a bundle built under a temporary folder. run() passes the words, a locator
 * that returns paths_ (empty until install() is called) and a sleeper that does nothing.
 * ScopedVariable sets TARNWICK_* variables for one case and restores them afterwards. The tests
 * cover hook words ending startup early, when the marker variables are removed, and how full
 * packages in the package directory are pruned.
 */
#include "framework/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane::framework {
namespace {

namespace fs = std::filesystem;

// The manifest carries no channel, so only the id and version matter here.
std::string manifest_xml(const std::string& version) {
  return "<?xml version=\"1.0\"?><package><metadata><id>App</id><version>" + version +
         "</version></metadata></package>";
}

// Sets (or removes, for nullptr) one environment variable for a test and puts the old value back.
class ScopedVariable {
 public:
  // The old value is copied before set() runs, because setenv may invalidate the pointer getenv
  // returned.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // If the variable was absent before, it is removed again rather than left set.
  ~ScopedVariable() { set(old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Not owned: the name string must outlive the object, which holds for the literals used here.
  const char* name_;
  std::optional<std::string> old_;
};

class StartupTest : public ::testing::Test {
 protected:
  // A bundle with the native updater and an installed manifest of `installed`, its package directory
  // in the temporary folder.
  void install(const std::string& installed) {
    const fs::path macos = tmp_ / "Game.app" / "Contents" / "MacOS";
    const fs::path resources = tmp_ / "Game.app" / "Contents" / "Resources";
    fs::create_directories(macos);
    fs::create_directories(resources);
    fs::create_directories(packages_);
    test::write_file(macos / "VuvavaVoz", "#!/bin/sh\n");
    test::write_file(resources / "tw.version", manifest_xml(installed));
    // The fields, in order, are root, updater, packages, manifest and binaries. Setting paths_
    // here is what lets run()'s locator find the installation.
    paths_ = InstallPaths{tmp_ / "Game.app", macos / "VuvavaVoz", packages_, resources / "tw.version", macos};
  }
  void add_package(const std::string& file_name, const std::string& version) {
    // Each package is a zip holding only App.nuspec with the given version, so the manifest
    // version can differ from the file name.
    test::ZipBuilder().file("App.nuspec", manifest_xml(version)).write(packages_ / file_name);
  }
  // Names are sorted so comparisons do not depend on directory iteration order.
  std::vector<std::string> package_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(packages_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The locator captures `this` and returns paths_ at call time, so an install() between runs is
  // seen.
  StartupOutcome run(const std::vector<std::string>& words) {
    return run_startup(
        words, [this] { return paths_; }, [](std::chrono::milliseconds) {});
  }

  test::TempDir tmp_;
  fs::path packages_ = tmp_ / "packages";
  std::optional<InstallPaths> paths_;
};

// A hook ends startup only when the first word, ignoring ASCII case, is exactly one of the four
// hook words and an operand follows. The operand may be empty, and extra words are allowed.
// TARNWICK_DEBUG must also be unset or not text; any text value, even empty, lets startup
// continue.
TEST_F(StartupTest, AHookWordWithAnOperandEndsTheSequenceBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> words;
    const char* debug;  // TARNWICK_DEBUG, nullptr for unset
    StartupOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{"--TARNAPP-Updated", "1.2.3"}, nullptr, StartupOutcome::HookHandled},
      {{"--tarnapp-install", "1.0"}, nullptr, StartupOutcome::HookHandled},
      {{"--tarnapp-obsolete", "1.0", "more"}, nullptr, StartupOutcome::HookHandled},
      {{"--Tarnapp-Uninstall", ""}, nullptr, StartupOutcome::HookHandled},
      {{"--tarnapp-uninstall", "x"}, "\xff", StartupOutcome::HookHandled},  // not text: as if unset
      {{"--tarnapp-uninstall", "x"}, "", StartupOutcome::Continue},
      {{"--tarnapp-install", "1.0"}, "1", StartupOutcome::Continue},
      {{"--tarnapp-install"}, nullptr, StartupOutcome::Continue},
      {{"--tarnapp-installed", "1.0"}, nullptr, StartupOutcome::Continue},
      {{"1.0", "--tarnapp-install"}, nullptr, StartupOutcome::Continue},
      {{"--tarnapp-\xc4\xb0nstall", "1.0"}, nullptr, StartupOutcome::Continue},  // only ASCII case folds
      {{}, nullptr, StartupOutcome::Continue},
  };
  install("1.1.0");
  add_package("App-1.0.0-full.nupkg", "1.0.0");
  for (const auto& c : cases) {
    // Both variables are reset for each case and restored when the iteration ends.
    // TARNWICK_RESTART is set to "1" so a handled hook can be seen to have left it alone.
    ScopedVariable debug("TARNWICK_DEBUG", c.debug);
    ScopedVariable restart("TARNWICK_RESTART", "1");
    const std::string shown = c.words.empty() ? "(no words)" : c.words[0];
    const StartupOutcome outcome = run(c.words);
    EXPECT_EQ(outcome, c.outcome) << shown;
    if (outcome == StartupOutcome::HookHandled) {
      // Nothing further ran: the marker stays and the old package was not pruned.
      EXPECT_NE(std::getenv("TARNWICK_RESTART"), nullptr) << shown;
      EXPECT_EQ(package_names(), std::vector<std::string>{"App-1.0.0-full.nupkg"}) << shown;
    }
  }
}

// With no installation found, both markers survive, even the empty one. Once the bundle exists, an
// ordinary word such as "-windowed" still leads to both being removed.
TEST_F(StartupTest, MarkerVariablesAreRemovedOnlyWhenTheInstallationIsFound) {
  {
    ScopedVariable first("TARNWICK_FIRSTRUN", "1");
    ScopedVariable restart("TARNWICK_RESTART", "");
    EXPECT_EQ(run({}), StartupOutcome::Continue);  // no paths, and the test program is in no bundle
    EXPECT_STREQ(std::getenv("TARNWICK_FIRSTRUN"), "1");
    EXPECT_STREQ(std::getenv("TARNWICK_RESTART"), "");
  }
  install("1.0.0");
  ScopedVariable first("TARNWICK_FIRSTRUN", "1");
  ScopedVariable restart("TARNWICK_RESTART", "1");
  EXPECT_EQ(run({"-windowed"}), StartupOutcome::Continue);
  EXPECT_EQ(std::getenv("TARNWICK_FIRSTRUN"), nullptr);
  EXPECT_EQ(std::getenv("TARNWICK_RESTART"), nullptr);
}

// Of the readable full packages, those whose version equals the installed one are kept, as are all
// tied at the highest version; the rest are deleted. For installed 2.0.0 with 1.0.0 and 1.2.0,
// only 1.2.0 stays. In the last case 0.9.0 is the newest, so only 0.5.0 goes.
TEST_F(StartupTest, PrunesLocalFullPackagesThatAreNeitherInstalledNorNewest) {
  struct Package {
    std::string file_name;
    std::string version;
  };
  struct Case {
    std::string installed;
    std::vector<Package> packages;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"1.1.0",
       {{"App-1.0.0-full.nupkg", "1.0.0"}, {"App-1.1.0-full.nupkg", "1.1.0"}, {"App-1.2.0-full.nupkg", "1.2.0"}},
       {"App-1.1.0-full.nupkg", "App-1.2.0-full.nupkg"}},
      {"2.0.0", {{"App-1.0.0-full.nupkg", "1.0.0"}, {"App-1.2.0-full.nupkg", "1.2.0"}}, {"App-1.2.0-full.nupkg"}},
      {"1.0.0",
       {{"a-full.nupkg", "1.0.0"}, {"b-full.nupkg", "1.0.0"}, {"c-full.nupkg", "0.9.0"}},
       {"a-full.nupkg", "b-full.nupkg"}},
      {"0.1.0",
       {{"a-full.nupkg", "1.0.0"}, {"b-full.nupkg", "1.0.0"}, {"c-full.nupkg", "0.9.0"}},
       {"a-full.nupkg", "b-full.nupkg"}},
      // Equality covers pre-release and build parts; the file name plays no part.
      {"1.0.0",
       {{"App-1.0.0-full.nupkg", "1.0.0+b7"},
        {"App-1.0.0b-full.nupkg", "1.0.0"},
        {"App-1.1.0-rc.1-full.nupkg", "1.1.0-rc.1"},
        {"App-1.1.0-full.nupkg", "1.1.0"}},
       {"App-1.0.0b-full.nupkg", "App-1.1.0-full.nupkg"}},
      // Nothing but readable full packages is touched.
      {"1.0.0",
       {{"App-0.5.0-full.nupkg", "0.5.0"},
        {"App-0.6.0-delta.nupkg", "0.6.0"},
        {"App-0.7.0.nupkg", "0.7.0"},
        {"App-0.8.0-full.partial", "0.8.0"},
        {"App-0.9.0-full.nupkg", "0.9.0"}},
       {"App-0.6.0-delta.nupkg", "App-0.7.0.nupkg", "App-0.8.0-full.partial", "App-0.9.0-full.nupkg",
        "broken-full.nupkg"}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty package directory, which install() recreates.
    fs::remove_all(packages_);
    install(c.installed);
    for (const auto& package : c.packages) add_package(package.file_name, package.version);
    // Only the last case lists broken-full.nupkg; it is written as a non-zip file to show that an
    // unreadable package is left in place.
    if (c.kept.back() == "broken-full.nupkg") test::write_file(packages_ / "broken-full.nupkg", "not a zip");
    EXPECT_EQ(run({}), StartupOutcome::Continue);
    EXPECT_EQ(package_names(), c.kept) << "installed " << c.installed;
  }
}

// Glob characters in the directory name must not change the result. install() must come after
// packages_ changes, because it creates that directory and stores it in paths_.
TEST_F(StartupTest, PackageDirectoryNamesAreTakenLiterally) {
  packages_ = tmp_ / "p[a]ck*ages";
  install("1.1.0");
  add_package("App-1.0.0-full.nupkg", "1.0.0");
  add_package("App-1.1.0-full.nupkg", "1.1.0");
  add_package("App-1.2.0-full.nupkg", "1.2.0");
  EXPECT_EQ(run({}), StartupOutcome::Continue);
  EXPECT_EQ(package_names(), (std::vector<std::string>{"App-1.1.0-full.nupkg", "App-1.2.0-full.nupkg"}));
}

}  // namespace
}  // namespace kelvane::framework
