/*
 * Drives plan_update through a table of PlanCase rows. Each row supplies a feed, an installed
 * manifest, a requested channel, a downgrade flag and an optional newest local full package. The
 * local package is given through a callback whose calls are counted, so the test also checks when
 * plan_update consults it. The second test checks how local_base_asset turns a local package into
 * an AssetRecord.
 */
#include <gtest/gtest.h>

#include "framework/update_plan.h"
#include "support/temp_dir.h"

namespace kelvane::framework {
namespace {

// The default file name uses "-delta" only when the type is exactly "Delta", otherwise "-full";
// for example, ("Full", "1.2.0") gives App-1.2.0-full.nupkg.
AssetRecord asset(std::string type, std::string version, std::string file = "") {
  AssetRecord a;
  a.package_id = "App";
  // This is computed before the moves below, because it reads both type and version.
  a.file_name = file.empty() ? "App-" + version + "-" + (type == "Delta" ? "delta" : "full") + ".nupkg" : file;
  a.type = std::move(type);
  a.version = std::move(version);
  return a;
}

std::vector<std::string> file_names(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> names;
  for (const auto& a : assets) names.push_back(a.file_name);
  return names;
}

// parse_version's result is dereferenced unchecked, so only valid version strings may be passed.
PackageManifest manifest(const std::string& version, std::string channel = "") {
  PackageManifest m;
  m.id = "App";
  m.version = *parse_version(version);
  m.channel = std::move(channel);
  return m;
}

using Outcome = UpdateCheck::Outcome;

// The defaults describe installed 1.0.0 on "mac", a request for "mac", no downgrades, no local
// package and an expected Available outcome.
struct PlanCase {
  const char* name;
  std::vector<AssetRecord> feed;
  std::string installed = "1.0.0";
  std::string installed_channel = "mac";
  std::string channel = "mac";
  bool allow_downgrade = false;
  std::optional<std::string> local = std::nullopt;  // version of the newest local full package
  Outcome outcome = Outcome::Available;
  std::string target = {};
  std::vector<std::string> deltas = {};
  bool has_base = false;
  bool downgrade = false;
};

// The cases pin these rules. Only Full assets (type compared ignoring ASCII case) with parsable
// versions can be targets. The highest wins, earlier in the feed on ties. A lower version, or the
// same version on another channel, is offered only with downgrades allowed, and never with base or
// deltas. Build metadata alone orders versions.
TEST(PlanUpdate, Decisions) {
  // For the delta cases: a chain needs a local base, keeps deltas with base < version <= target
  // sorted stably by version, and must reach the target. For example, base 1.0.0 and target 1.2.0
  // keep 1.0.1, b and a.
  const PlanCase cases[] = {
      {.name = "empty feed", .feed = {}, .outcome = Outcome::FeedEmpty},
      {.name = "only deltas", .feed = {asset("Delta", "2.0.0")}, .outcome = Outcome::FeedEmpty},
      {.name = "no full version parses",
       .feed = {asset("Full", "2.0"), asset("Full", "v2.0.0"), asset("Delta", "2.0.0")},
       .outcome = Outcome::FeedEmpty},
      {.name = "unknown types do not count", .feed = {asset("Fullish", "2.0.0")}, .outcome = Outcome::FeedEmpty},
      {.name = "types ignore ASCII case", .feed = {asset("fULL", "2.0.0", "a.nupkg")}, .target = "a.nupkg"},
      {.name = "highest full wins, unparsable ones skipped",
       .feed = {asset("Full", "1.5.0"), asset("Full", "nope", "bad.nupkg"), asset("Full", "2.0.0"),
                asset("Full", "2.0.0-rc.1")},
       .target = "App-2.0.0-full.nupkg"},
      {.name = "equal highest versions: the first in feed order",
       .feed = {asset("Full", "2.0.0", "first.nupkg"), asset("Full", "2.0.0", "second.nupkg")},
       .target = "first.nupkg"},
      {.name = "older feed without downgrades",
       .feed = {asset("Full", "1.0.0")},
       .installed = "2.0.0",
       .outcome = Outcome::UpToDate},
      {.name = "older feed with downgrades: full only even with local package and deltas",
       .feed = {asset("Full", "1.0.0"), asset("Delta", "1.0.0")},
       .installed = "2.0.0",
       .allow_downgrade = true,
       .local = "0.9.0",
       .target = "App-1.0.0-full.nupkg",
       .downgrade = true},
      {.name = "same version, same channel, downgrades allowed",
       .feed = {asset("Full", "1.0.0")},
       .allow_downgrade = true,
       .outcome = Outcome::UpToDate},
      {.name = "same version, other channel, downgrades allowed",
       .feed = {asset("Full", "1.0.0")},
       .installed_channel = "",
       .allow_downgrade = true,
       .target = "App-1.0.0-full.nupkg",
       .downgrade = true},
      {.name = "same version, other channel, no downgrades",
       .feed = {asset("Full", "1.0.0")},
       .installed_channel = "",
       .outcome = Outcome::UpToDate},
      {.name = "build metadata alone makes a newer version",
       .feed = {asset("Full", "1.0.0+2")},
       .installed = "1.0.0+1",
       .target = "App-1.0.0+2-full.nupkg"},
      {.name = "upgrade without local package",
       .feed = {asset("Full", "1.2.0"), asset("Delta", "1.2.0")},
       .target = "App-1.2.0-full.nupkg"},
      {.name = "delta chain from the local package",
       .feed = {asset("Full", "1.2.0"), asset("Delta", "1.2.0"), asset("Delta", "1.1.0")},
       .local = "1.0.0",
       .target = "App-1.2.0-full.nupkg",
       .deltas = {"App-1.1.0-delta.nupkg", "App-1.2.0-delta.nupkg"},
       .has_base = true},
      {.name = "no delta reaches the target: full download",
       .feed = {asset("Full", "1.2.0"), asset("Delta", "1.1.0")},
       .local = "1.0.0",
       .target = "App-1.2.0-full.nupkg"},
      {.name = "deltas at or below the base and above the target are left out; equal versions keep feed order",
       .feed = {asset("Delta", "1.3.0"), asset("Delta", "1.2.0", "b.nupkg"), asset("Full", "1.2.0"),
                asset("Delta", "1.0.0"), asset("Delta", "1.2.0", "a.nupkg"), asset("Delta", "bad"),
                asset("Delta", "0.9.0"), asset("Delta", "1.0.1")},
       .local = "1.0.0",
       .target = "App-1.2.0-full.nupkg",
       .deltas = {"App-1.0.1-delta.nupkg", "b.nupkg", "a.nupkg"},
       .has_base = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackageManifest installed = manifest(c.installed, c.installed_channel);
    int local_lookups = 0;
    // Each lookup is counted, and returns a package under /nowhere, a path that does not exist on
    // disk.
    PlanInputs inputs{installed, c.channel, c.allow_downgrade, [&]() -> std::optional<LocalPackage> {
                        ++local_lookups;
                        if (!c.local) return std::nullopt;
                        return LocalPackage{"/nowhere/App-" + *c.local + "-full.nupkg", manifest(*c.local)};
                      }};
    UpdateCheck check = plan_update(c.feed, inputs);
    ASSERT_EQ(check.outcome, c.outcome);
    // A plan is present exactly when the outcome is Available.
    ASSERT_EQ(check.plan.has_value(), c.outcome == Outcome::Available);
    // Listing local packages is costly; only an upgrade may ask for it.
    EXPECT_LE(local_lookups, c.outcome == Outcome::Available && !c.downgrade ? 1 : 0);
    if (!check.plan) continue;
    EXPECT_EQ(check.plan->target.file_name, c.target);
    EXPECT_EQ(file_names(check.plan->deltas), c.deltas);
    EXPECT_EQ(check.plan->base.has_value(), c.has_base);
    EXPECT_EQ(check.plan->downgrade, c.downgrade);
  }
}

// The file name comes from the path, while the version text, including "+b.7", comes from the
// manifest. The type is always "Full" and the size is read from disk.
TEST(LocalBaseAsset, DescribesTheLocalPackage) {
  test::TempDir dir;
  test::write_file(dir / "App-1.0.0-rc.1-full.nupkg", "12345");
  PackageManifest local = manifest("1.0.0-rc.1+b.7");
  local.release_notes = "notes";
  local.release_notes_html = "<p>notes</p>";
  AssetRecord expected;
  expected.package_id = "App";
  expected.version = "1.0.0-rc.1+b.7";
  expected.type = "Full";
  expected.file_name = "App-1.0.0-rc.1-full.nupkg";
  expected.size = 5;
  expected.notes_markdown = "notes";
  expected.notes_html = "<p>notes</p>";
  EXPECT_EQ(local_base_asset({dir / "App-1.0.0-rc.1-full.nupkg", local}), expected);

  // A missing file yields size 0 instead of an error; every other field is still filled.
  expected.size = 0;  // a package that vanished meanwhile
  expected.file_name = "gone.nupkg";
  EXPECT_EQ(local_base_asset({dir / "gone.nupkg", local}), expected);
}

}  // namespace
}  // namespace kelvane::framework
