#include "platform/process.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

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

}  // namespace
}  // namespace kelvane
