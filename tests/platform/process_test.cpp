#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

std::string link_target(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

TEST(RunQuietly, ReportsTheChildsExitCodeOrSignal) {
  struct Case {
    std::string script;
    ProcessExit expected;
  };
  for (const auto& c : std::vector<Case>{{"exit 0", {true, 0}}, {"exit 3", {true, 3}}, {"kill -9 $$", {false, 9}}}) {
    auto result = run_quietly("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(result.has_value()) << c.script;
    EXPECT_EQ(*result, c.expected) << c.script;
  }
}

TEST(RunQuietly, PassesArgumentsVerbatimAndGivesTheChildNoInputOrOutput) {
  test::TempDir dir;
  // The child tries to read our stdin and write to stdout/stderr; the null device swallows both, and the
  // file shows the arguments arrived as separate words, spaces included.
  auto result =
      run_quietly("/bin/sh", {"-c", "read line; printf '%s|' \"$@\" \"[$line]\" > \"$0\"; echo noise; echo noise >&2",
                              (dir / "out").string(), "a b", ""});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success());
  EXPECT_EQ(test::read_file(dir / "out"), "a b||[]|");
}

TEST(RunQuietly, AProgramThatCannotStartIsAnErrorNotAnExitStatus) {
  test::TempDir dir;
  auto missing = dir / "missing";
  auto result = run_quietly(missing, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().render(),
            "Failed to start " + missing.string() + ": No such file or directory (os error 2)");
}

TEST(SpawnProcess, TheChildGetsOnlyTheStandardStreamsEvenWhenADescriptorLacksCloseOnExec) {
  test::TempDir dir;
  const fs::path fake = dir / "VuvavaVoz";
  fs::copy_file(KELVANE_FAKE_NATIVE_UPDATER, fake);
  // A descriptor some library opened without close-on-exec must not leak into the child either.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  for (auto streams : {StandardStreams::kNullDevice, StandardStreams::kInherited}) {
    auto child = spawn_process(fake, {"x"}, {.streams = streams, .environment_additions = {}});
    ASSERT_TRUE(child.has_value());
    auto ended = child->wait();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->success());
    EXPECT_EQ(test::read_file(fs::path(fake.string() + ".fds")), "0\n1\n2\n");
  }
}

TEST(SpawnProcess, StandardStreamsAreTheNullDeviceOrOurs) {
  test::TempDir dir;
  struct Case {
    StandardStreams streams;
    std::string expected;
  };
  const std::string ours = link_target("/proc/self/fd/1");
  for (const auto& c :
       std::vector<Case>{{StandardStreams::kNullDevice, "/dev/null\n/dev/null\n/dev/null\n"},
                         {StandardStreams::kInherited, link_target("/proc/self/fd/0") + "\n" + ours + "\n" +
                                                           link_target("/proc/self/fd/2") + "\n"}}) {
    const auto out = dir / "streams";
    auto child =
        spawn_process("/bin/sh",
                      {"-c",
                       "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
                       "printf '%s\\n' \"$a\" \"$b\" \"$c\" > \"$0\"",
                       out.string()},
                      {.streams = c.streams, .environment_additions = {}});
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_EQ(test::read_file(out), c.expected);
  }
}

TEST(SpawnProcess, AddsEnvironmentVariablesReplacingOursAndResetsSigpipe) {
  test::TempDir dir;
  ::setenv("KELVANE_SPAWN_TEST_REPLACED", "old", 1);
  ::setenv("KELVANE_SPAWN_TEST_KEPT", "kept", 1);
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  const auto out = dir / "env";
  // The child's own status shows which signals it ignores: SIGPIPE (13) is bit 12 of the mask.
  auto child = spawn_process(
      "/bin/sh",
      {"-c",
       "env | grep '^KELVANE_SPAWN_TEST_' | sort > \"$0\"; "
       "grep '^SigIgn' /proc/self/status >> \"$0\"",
       out.string()},
      {.streams = StandardStreams::kNullDevice,
       .environment_additions = {{"KELVANE_SPAWN_TEST_REPLACED", "new value"}, {"KELVANE_SPAWN_TEST_ADDED", "a=b"}}});
  ::signal(SIGPIPE, previous);
  ::unsetenv("KELVANE_SPAWN_TEST_REPLACED");
  ::unsetenv("KELVANE_SPAWN_TEST_KEPT");
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(child->wait().has_value());
  std::istringstream lines(test::read_file(out));
  std::string line;
  std::vector<std::string> vars;
  std::string sigign;
  while (std::getline(lines, line)) (line.starts_with("SigIgn") ? sigign : vars.emplace_back()) = line;
  EXPECT_EQ(vars, (std::vector<std::string>{"KELVANE_SPAWN_TEST_ADDED=a=b", "KELVANE_SPAWN_TEST_KEPT=kept",
                                            "KELVANE_SPAWN_TEST_REPLACED=new value"}));
  ASSERT_FALSE(sigign.empty());
  const auto mask = std::stoull(sigign.substr(sigign.find_first_not_of("SigIgn:\t ")), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(SpawnProcess, DoesNotWaitAndAReleasedChildKeepsRunning) {
  test::TempDir dir;
  const auto started = dir / "started";
  const auto finished = dir / "finished";
  // The child blocks until we create `go`; spawn must return before that.
  auto child = spawn_process("/bin/sh", {"-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done; touch \"$2\"",
                                         started.string(), (dir / "go").string(), finished.string()});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  child->release();
  EXPECT_EQ(child->pid(), -1);
  EXPECT_FALSE(fs::exists(finished));
  test::write_file(dir / "go", "");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // the test reaps what the handle let go of
  EXPECT_TRUE(fs::exists(finished));
}

TEST(SpawnProcess, FailuresAreTheBareSystemError) {
  test::TempDir dir;
  const auto not_executable = dir / "plain";
  test::write_file(not_executable, "");
  auto missing = spawn_process(dir / "missing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
  auto denied = spawn_process(not_executable, {});
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().render(), "Permission denied (os error 13)");
}

TEST(SpawnProcess, WaitingTwiceIsAnError) {
  auto child = spawn_process("/bin/sh", {"-c", "exit 4"});
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait(), (ProcessExit{true, 4}));
  auto again = child->wait();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().render(), "No child processes (os error 10)");
}

}  // namespace
}  // namespace kelvane
