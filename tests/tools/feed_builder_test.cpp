// The publisher's feed: refused when no client would accept its signed form, written like every record.

#include "tools/release/feed_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "src/trust/feed.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A full package of App 1.0.0 whose manifest carries `notes` as its release notes.
fs::path package_with_notes(const TempDir& dir, const std::string& notes) {
  const std::string manifest = "<package><metadata><id>App</id><version>1.0.0</version><releaseNotes>" + notes +
                               "</releaseNotes></metadata></package>";
  return test::ZipBuilder()
      .file("App.nuspec", manifest)
      .file("lib/app/Contents/a.txt", "a")
      .write(dir / "App-1.0.0-full.nupkg");
}

release::FeedRequest request_for(const fs::path& package) {
  release::FeedRequest request;
  request.packages = {package};
  request.minimum_client_version = "1.0.0";
  request.required_backend_commit = std::string(40, 'c');
  request.default_source_commit = std::string(40, 'c');
  return request;
}

TEST(FeedBuilder, RefusesAFeedWhoseEnvelopeNoClientWouldAccept) {
  TempDir dir;
  // Base64 makes 3.2 MB of notes an envelope of about 4.3 MB, above the client's 4 MiB.
  auto feed = release::build_feed(request_for(package_with_notes(dir, std::string(3200000, 'n'))));
  ASSERT_FALSE(feed.has_value());
  EXPECT_EQ(feed.error().render(), "Release feed is too large");
}

TEST(FeedBuilder, WritesItsOutputWithoutFollowingLinksOrLeavingTemporaryFiles) {
  TempDir dir;
  test::write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "feed.json.tmp");  // the name the output once went through
  fs::create_symlink(dir / "victim", dir / "feed.json");
  ASSERT_TRUE(release::write_feed_output(dir / "feed.json", "{}\n").has_value());
  EXPECT_EQ(test::read_file(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "feed.json")));
  EXPECT_EQ(test::read_file(dir / "feed.json"), "{}\n");

  const auto failed = release::write_feed_output(dir / "missing" / "feed.json", "{}\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().render(),
            "Cannot write " + (dir / "missing" / "feed.json").string() + ": " + system_error(ENOENT).render());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"victim", "feed.json", "feed.json.tmp"}));
}

}  // namespace
}  // namespace kelvane
