// Drives the real executable through its command line and reads its event lines.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

using test::run_program;

std::string error_line(const std::string& message) { return "{\"event\":\"error\",\"message\":\"" + message + "\"}\n"; }

struct DispatchCase {
  std::vector<std::string> words;
  std::string message;
};

TEST(Dispatch, EveryFailureIsOneErrorLineAndStatusOne) {
  // The build folder holds no game beside the updater, and no installation to recover.
  const std::string launcher = "Cannot launch the game: No such file or directory (os error 2)";
  // Update mode runs as far as locating the installation, which a build tree is not.
  const std::string updater =
      "This application is not properly installed: Could not locate '.app' in executable path " +
      std::string(KELVANE_UPDATER_EXE);
  const std::vector<DispatchCase> cases = {
      {{}, launcher},
      {{"Sign-feed", "a", "b", "c"}, launcher},
      {{"SIGN-FEED"}, launcher},
      {{"--UPDATE", "check"}, launcher},
      {{"--tarnapp-install"}, launcher},
      {{"sign-feed"}, "sign-feed INPUT SEED_KEY OUTPUT"},
      {{"sign-feed", "a", "b"}, "sign-feed INPUT SEED_KEY OUTPUT"},
      {{"sign-feed", "a", "b", "c", "d"}, "sign-feed INPUT SEED_KEY OUTPUT"},
      {{"public-key"}, "public-key SEED_KEY"},
      {{"--update"}, "Missing update action"},
      {{"--update", "check", "--pid", "12a"}, "invalid digit found in string"},
      {{"--update", "check", "--pid", ""}, "cannot parse integer from empty string"},
      {{"--update", "check", "--pid", "4294967296"}, "number too large to fit in target type"},
      {{"--update", "check", "--pid"}, updater},
      {{"--update", "check", "--pid", "+42"}, updater},
      {{"--update", "--source"}, updater},
  };
  for (const auto& c : cases) {
    auto result = run_program(KELVANE_UPDATER_EXE, c.words);
    std::string shown = c.words.empty() ? "(no words)" : c.words[0];
    EXPECT_EQ(result.exit_status, 1) << shown;
    EXPECT_EQ(result.out, error_line(c.message)) << shown;
    EXPECT_EQ(result.err, "") << shown;
  }
}

TEST(Dispatch, PublicKeyReportsAnUnreadableSeedAndIgnoresExtraWords) {
  test::TempDir dir;
  auto result = run_program(KELVANE_UPDATER_EXE, {"public-key", (dir / "missing").string(), "extra"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, error_line("No such file or directory (os error 2)"));
  EXPECT_EQ(result.err, "");
}

TEST(Dispatch, AClosedPipeOnStandardOutputDoesNotKillTheProcess) {
  // The reading end is closed before the program starts: SIGPIPE is ignored, the write fails quietly,
  // and the status is still 1 rather than death by signal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::execl(KELVANE_UPDATER_EXE, KELVANE_UPDATER_EXE, "--update", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace kelvane
