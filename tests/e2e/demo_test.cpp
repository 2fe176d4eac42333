// The README's demo, run against this build tree: packs three releases, serves them with nginx, installs,
// updates through a delta, and recovers from a broken release. It exits 0 only when every step did what
// it should.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/dev_key.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(Demo, EveryStepDoesWhatItShould) {
  if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  if (!test::dev_seed_file()) GTEST_SKIP() << "the build embeds a deployer's key";
  auto demo = test::run_program("/bin/bash", {KELVANE_DEMO_SCRIPT, "--built", KELVANE_BUILD_DIR});
  EXPECT_EQ(demo.exit_status, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find("every step did what it should"), std::string::npos) << demo.out;
}

}  // namespace
}  // namespace kelvane
