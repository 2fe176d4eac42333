// The update log, the room checks, the release result's byte count and the progress printer.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "platform/free_space.h"
#include "src/update/installer_handover.h"
#include "src/update/progress_printer.h"
#include "src/update/space_requirements.h"
#include "src/update/state_files.h"
#include "src/update/update_actions.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
// The largest 64-bit value, used to check that the space figures saturate instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(UpdateLog, OneLineOfWholeSecondsAndTheMessagePerCall) {
  TempDir dir;
  using namespace std::chrono;
  // 1700000000900 ms is cut to whole seconds, 1700000000, and a time before the epoch is written
  // as 0, as the expected text shows.
  append_update_log(dir.path(), "download started", system_clock::time_point(milliseconds(1700000000900)));
  append_update_log(dir.path(), "download manager returned", system_clock::time_point(seconds(-5)));
  // With no time given the current clock is used, so the test only requires it to be within one
  // second of now.
  append_update_log(dir.path(), "signed package ready");
  const std::string log = test::read_file(dir / "kelvane-update.log");
  const std::string first = "1700000000 download started\n0 download manager returned\n";
  ASSERT_TRUE(log.starts_with(first)) << log;
  const std::string last = log.substr(first.size());
  const auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto written = std::stoll(last);
  EXPECT_LE(now - written, 1);
  EXPECT_EQ(last, std::to_string(written) + " signed package ready\n");

  // A log directory that does not exist is neither an error nor created.
  append_update_log(dir / "missing", "download started");  // silently skipped
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FreeSpace, IsTheSystemsFigureOrItsError) {
  TempDir dir;
  auto figure = free_space(dir.path());
  ASSERT_TRUE(figure.has_value());
  EXPECT_GT(*figure, 0u);
  auto missing = free_space(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  // Errors render as the system's message followed by "(os error N)".
  EXPECT_EQ(missing.error().render(), "No such file or directory (os error 2)");
}

TEST(SpaceRequirements, ExactlyTheNeedIsEnoughAndTheFiguresSaturate) {
  const std::string shortage = "Not enough free disk space to prepare this update";
  struct Case {
    std::uint64_t need;
    std::uint64_t free;
    bool enough;
  };
  const std::uint64_t need = download_space_need(50000);
  // The download need is four times the size plus a 64 MiB margin: 50000 gives 200000 + 67108864 =
  // 267308864.
  EXPECT_EQ(need, 4 * 50000 + 67108864u);
  // Here the multiplication itself overflows, so the result saturates at kMax.
  EXPECT_EQ(download_space_need(kMax / 4 + 1), kMax);
  EXPECT_EQ(download_space_need(kMax / 4 - 1), kMax);  // 4x fits; adding the margin saturates
  EXPECT_EQ(download_space_need(0), 67108864u);
  EXPECT_EQ(install_space_need(600), 67108864u + 600);
  EXPECT_EQ(install_space_need(kMax - 1), kMax);
  // Free space equal to the need is enough and one byte less is not, even at kMax; zero free fails
  // against the bare margin.
  for (const auto& c : std::vector<Case>{{need, need, true},
                                         {need, need - 1, false},
                                         {kMax, kMax, true},
                                         {kMax, kMax - 1, false},
                                         {67108864, 0, false}}) {
    // The probe also checks that require_free_space asks about the directory it was given.
    const FreeSpaceProbe probe = [&](const fs::path& dir) -> Result<std::uint64_t> {
      EXPECT_EQ(dir, fs::path("/cache"));
      return c.free;
    };
    auto room = require_free_space(probe, "/cache", c.need, shortage);
    EXPECT_EQ(room.has_value(), c.enough) << c.need << " " << c.free;
    if (!room) {
      EXPECT_EQ(room.error().render(), shortage);
    }
  }
  const FreeSpaceProbe broken = [](const fs::path&) -> Result<std::uint64_t> {
    // A probe failure is passed through as its own error, not turned into the shortage message.
    return std::unexpected(system_error(EIO));
  };
  auto failed = require_free_space(broken, "/cache", 1, shortage);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().render(), "Input/output error (os error 5)");
}

TEST(SpaceRequirements, InstallingCountsEveryEntrysUncompressedSize) {
  TempDir dir;
  test::ZipBuilder()
      .file("a", std::string(100, 'a'), ZipCompression::Deflate)
      .file("b", std::string(200, 'b'))
      .directory("d/")
      .file("d/c", std::string(300, 'c'), ZipCompression::Deflate)
      .write(dir / "p.nupkg");
  auto total = uncompressed_total(dir / "p.nupkg");
  ASSERT_TRUE(total.has_value());
  // Only uncompressed entry sizes count, 100 + 200 + 300 = 600, whether stored or deflated; the
  // directory adds nothing.
  EXPECT_EQ(install_space_need(*total), 67108864u + 600);

  test::write_file(dir / "not.nupkg", "not a zip");
  EXPECT_FALSE(uncompressed_total(dir / "not.nupkg").has_value());
}

TEST(NativeInstaller, TwelveArgumentsInOrder) {
  // The log goes to kelvane-native.log inside the package directory.
  EXPECT_EQ(native_installer_arguments("/c/K-2.0.0-full.nupkg", 4242, "/Applications/Game.app", "/c"),
            (std::vector<std::string>{"apply", "--package", "/c/K-2.0.0-full.nupkg", "--waitPid", "4242", "--silent",
                                      "--root", "/Applications/Game.app", "--packageDir", "/c", "--log",
                                      "/c/kelvane-native.log"}));
}

TEST(ReleaseResult, BytesAreTheDeltasWhenThereAreAnyElseTheTarget) {
  framework::UpdatePlan plan;
  plan.target.size = 50000;
  // With no deltas the target's size is the result; once deltas exist only their sum counts, and
  // it saturates at kMax.
  EXPECT_EQ(release_bytes(plan), 50000u);
  plan.deltas.resize(2);
  plan.deltas[0].size = 1000;
  plan.deltas[1].size = 2000;
  EXPECT_EQ(release_bytes(plan), 3000u);
  plan.deltas[1].size = kMax;
  EXPECT_EQ(release_bytes(plan), kMax);
}

// Standard output redirected to a file while it lives.
class CapturedStdout {
 public:
  explicit CapturedStdout(const fs::path& file) {
    // Flushing first sends output buffered before the capture to the real standard output, not to
    // the file.
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() {
    // Flushing before restoring sends everything printed during the capture into the file.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  // The original standard output descriptor, put back on destruction.
  int saved_ = -1;
};

TEST(ProgressPrinter, PrintsEveryValueOnceInOrderAndEndsWhenTheSenderIsGone) {
  TempDir dir;
  // The values include a repeat and a negative number, which must be printed as given; the empty
  // list checks that a printer with nothing sent ends with no output.
  for (const auto& values : std::vector<std::vector<std::int16_t>>{{0, 23, 46, 70, 100, 100, -1}, {}}) {
    {
      CapturedStdout capture(dir / "out");
      auto [sender, receiver] = make_progress_channel();
      auto printer = start_progress_printer(std::move(receiver));
      ASSERT_TRUE(printer.has_value());
      for (auto value : values) sender.send(value);
      { auto gone = std::move(sender); }
      printer->wait();
    }
    // This is built after the capture's scope has closed, so by now the file holds all output and
    // standard output is restored.
    std::string expected;
    for (auto value : values) expected += R"({"event":"progress","percent":)" + std::to_string(value) + "}\n";
    EXPECT_EQ(test::read_file(dir / "out"), expected);
  }
}

}  // namespace
}  // namespace kelvane
