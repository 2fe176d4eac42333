/*
 * Tests write_json_atomically, which replaces a destination file in one step with given text or
 * with a serialised record. The tests check that the exact bytes are written and that the file
 * mode follows the umask. They check that a failure leaves the folder unchanged with no temporary
 * file, and that links at predictable names or at the destination are never written through. A
 * folder sync that fails after the rename must not count as an error.
 */
#include "src/update/atomic_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Collects the names in one folder, without recursion, so tests can assert that the folder holds
// exactly the expected set.
std::set<std::string> entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
  return names;
}

TEST(AtomicJson, ReplacesTheDestinationWithExactlyTheText) {
  TempDir dir;
  const fs::path destination = dir / "kelvane-ready.json";
  test::write_file(destination, "{\"old\":\"a much longer record than the new one\"}");
  // A stale temporary file of the old fixed name from an interrupted write is neither read nor needed.
  test::write_file(dir / "kelvane-ready.json.tmp", std::string(500, 'x'));
  const std::string record = R"({"envelope":"q\"uote","version":"1.0.0"})";
  ASSERT_TRUE(write_json_atomically(destination, record).has_value());
  EXPECT_EQ(test::read_file(destination), record);  // byte for byte, no line feed added
  // The stale .tmp file is still there, so the write used some other temporary name and removed
  // it.
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"kelvane-ready.json", "kelvane-ready.json.tmp"}));
}

TEST(AtomicJson, WritesRecordsInTheirCompactForm) {
  TempDir dir;
  // One call serialises both a Ready record and a bare Envelope, each in compact form with keys in
  // the order shown.
  const Ready ready{{"cGF5bG9hZA==", "c2ln"}, "2.4.0"};
  ASSERT_TRUE(write_json_atomically(dir / "kelvane-ready.json", ready).has_value());
  EXPECT_EQ(test::read_file(dir / "kelvane-ready.json"),
            R"({"envelope":{"payload":"cGF5bG9hZA==","signature":"c2ln"},"version":"2.4.0"})");
  ASSERT_TRUE(write_json_atomically(dir / "feed.signed.json", ready.envelope).has_value());
  EXPECT_EQ(test::read_file(dir / "feed.signed.json"), R"({"payload":"cGF5bG9hZA==","signature":"c2ln"})");
}

TEST(AtomicJson, CreatesFilesWithMode0666BeforeTheUmask) {
  TempDir dir;
  // 0666 masked by 027 gives 0640; the umask is restored before any assertion so a failure cannot
  // leave it changed for later tests.
  const mode_t old_mask = ::umask(027);
  const auto status = write_json_atomically(dir / "a.json", "{}");
  ::umask(old_mask);
  ASSERT_TRUE(status.has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir / "a.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicJson, ADestinationThatCannotBeReplacedLeavesEverythingAsItWas) {
  TempDir dir;
  // A file cannot replace a directory, so the write fails with EISDIR and the directory's contents
  // stay.
  fs::create_directory(dir / "record.json");
  test::write_file(dir / "record.json" / "inside", "keep");
  const auto status = write_json_atomically(dir / "record.json", "{\"a\":1}");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), system_error(EISDIR));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"record.json"});  // no temporary file left
  EXPECT_EQ(test::read_file(dir / "record.json" / "inside"), "keep");
}

TEST(AtomicJson, NeverWritesThroughAPlantedLink) {
  TempDir dir;
  test::write_file(dir / "victim", "secret");
  // Links at the names a predictable temporary file would have, and at the destination itself.
  for (const char* name : {"out.json.tmp", "out.tmp", "out.json"}) fs::create_symlink(dir / "victim", dir / name);
  // The write succeeds, yet victim keeps its text: the destination link is replaced by a regular
  // file and the links at both .tmp names remain, so the temporary file had another name.
  ASSERT_TRUE(write_json_atomically(dir / "out.json", "{}").has_value());
  EXPECT_EQ(test::read_file(dir / "victim"), "secret");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out.json")));  // the link was replaced
  EXPECT_EQ(test::read_file(dir / "out.json"), "{}");
  EXPECT_TRUE(fs::is_symlink(dir / "out.json.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / "out.tmp"));
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"victim", "out.json", "out.json.tmp", "out.tmp"}));
}

TEST(AtomicJson, AFolderThatCannotBeSyncedAfterTheRenameIsNotAFailure) {
  // A folder that is writable but not readable cannot be opened for its sync once the new file is in
  // place. Root reads it anyway, so the write runs in a child without that privilege.
  TempDir dir;
  // Opens the temporary folder to everyone so the child can still create a folder in it after
  // dropping to uid 65534.
  fs::permissions(dir.path(), fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child ends with _exit so that atexit handlers and static destructors from the copied
  // process do not run; its exit code carries the result.
  if (child == 0) {
    // Under root the child drops privileges, setting the group before the user since the group can
    // no longer be changed once root is given up; exit 10 marks that failure.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    const fs::path folder = dir / "out";
    // Mode 0300 lets the owner create and enter entries but not list them, so the folder cannot be
    // opened for reading.
    if (::mkdir(folder.c_str(), 0300) != 0) ::_exit(11);
    const auto status = write_json_atomically(folder / "feed.json", "{}");
    ::chmod(folder.c_str(), 0700);
    // Exit 1 means the write reported failure and 2 means the content differs; only 0 passes.
    if (!status) ::_exit(1);
    ::_exit(test::read_file(folder / "feed.json") == "{}" ? 0 : 2);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0);
}

TEST(AtomicJson, AMissingDirectoryFailsBeforeAnythingIsWritten) {
  TempDir dir;
  const auto status = write_json_atomically(dir / "missing" / "a.json", "{}");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), system_error(ENOENT));
  // The folder stays empty, so nothing was created before the missing parent was found.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(AtomicJson, ARelativeDestinationLandsInTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  // The destination has no parent part, so it resolves against the working directory, which is
  // restored before any assertion.
  fs::current_path(dir.path());
  const auto status = write_json_atomically("feed", "[]");
  fs::current_path(previous);
  ASSERT_TRUE(status.has_value()) << status.error().render();
  EXPECT_EQ(test::read_file(dir / "feed"), "[]");
}

}  // namespace
}  // namespace kelvane
