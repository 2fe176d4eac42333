#include "src/update/atomic_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(AtomicJson, TemporaryPathReplacesTheLastExtension) {
  const struct {
    std::string destination, temp;
  } cases[] = {
      {"/c/kelvane-ready.json", "/c/kelvane-ready.json.tmp"},
      {"release.json", "release.json.tmp"},
      {"/c/feed", "/c/feed.json.tmp"},
      {"/c/feed.txt", "/c/feed.json.tmp"},
      {"/c/a.b.c", "/c/a.b.json.tmp"},
      {"/c/.hidden", "/c/.hidden.json.tmp"},
      {"/c/.hidden.txt", "/c/.hidden.json.tmp"},
      {"/c.d/feed", "/c.d/feed.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.destination), fs::path(c.temp)) << c.destination;
}

TEST(AtomicJson, ReplacesTheDestinationWithExactlyTheText) {
  TempDir dir;
  const fs::path destination = dir / "kelvane-ready.json";
  test::write_file(destination, "{\"old\":\"a much longer record than the new one\"}");
  // A stale temporary file from an interrupted write, longer than the new record.
  test::write_file(dir / "kelvane-ready.json.tmp", std::string(500, 'x'));
  const std::string record = R"({"envelope":"q\"uote","version":"1.0.0"})";
  ASSERT_TRUE(write_json_atomically(destination, record).has_value());
  EXPECT_EQ(test::read_file(destination), record);  // byte for byte, no line feed added
  EXPECT_FALSE(fs::exists(dir / "kelvane-ready.json.tmp"));
}

TEST(AtomicJson, WritesRecordsInTheirCompactForm) {
  TempDir dir;
  const Ready ready{{"cGF5bG9hZA==", "c2ln"}, "2.4.0"};
  ASSERT_TRUE(write_json_atomically(dir / "kelvane-ready.json", ready).has_value());
  EXPECT_EQ(test::read_file(dir / "kelvane-ready.json"),
            R"({"envelope":{"payload":"cGF5bG9hZA==","signature":"c2ln"},"version":"2.4.0"})");
  ASSERT_TRUE(write_json_atomically(dir / "feed.signed.json", ready.envelope).has_value());
  EXPECT_EQ(test::read_file(dir / "feed.signed.json"), R"({"payload":"cGF5bG9hZA==","signature":"c2ln"})");
}

TEST(AtomicJson, CreatesFilesWithMode0666BeforeTheUmask) {
  TempDir dir;
  const mode_t old_mask = ::umask(027);
  const auto status = write_json_atomically(dir / "a.json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(status.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicJson, ADestinationThatCannotBeReplacedKeepsTheFinishedTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "record.json");
  test::write_file(dir / "record.json" / "inside", "keep");
  const auto status = write_json_atomically(dir / "record.json", "{\"a\":1}");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), system_error(EISDIR));
  EXPECT_EQ(test::read_file(dir / "record.json.tmp"), "{\"a\":1}");
  EXPECT_EQ(test::read_file(dir / "record.json" / "inside"), "keep");
}

TEST(AtomicJson, AMissingDirectoryFailsBeforeAnythingIsWritten) {
  TempDir dir;
  const auto status = write_json_atomically(dir / "missing" / "a.json", "{}");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), system_error(ENOENT));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicJson, ARelativeDestinationLandsInTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const auto status = write_json_atomically("feed", "[]");
  fs::current_path(previous);
  ASSERT_TRUE(status.has_value()) << status.error().render();
  EXPECT_EQ(test::read_file(dir / "feed"), "[]");
}

}  // namespace
}  // namespace kelvane
