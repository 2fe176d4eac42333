#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "platform/digest.h"
#include "src/source/package_file.h"
#include "src/source/signed_feed_source.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace kelvane {
namespace {

using framework::AssetRecord;
using framework::FrameworkError;
namespace fs = std::filesystem;

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A package served from a test server; each test picks how the server answers.
class Download : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override { use_package(5000); }

  void use_package(std::size_t size) {
    body_ = random_bytes(size, 11);
    asset_ = AssetRecord{"App", "2.0.0", "Full", "App-2.0.0-full.nupkg", "", to_hex(sha256_raw(body_)), size, "", ""};
  }

  // Honours "Range: bytes=N-" with a correct 206, answers everything else with the whole package.
  Handler honest(std::optional<std::size_t> drop_after = {}) {
    return [this, drop_after](const httplib::Request& req, httplib::Response& res) {
      const std::string range = req.get_header_value("Range");
      if (range.rfind("bytes=", 0) == 0) {
        const std::size_t start = std::stoul(range.substr(6));
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body_.size() - 1) +
                                            "/" + std::to_string(body_.size()));
        test::respond(res, 206, body_.substr(start), drop_after);
      } else {
        test::respond(res, 200, body_, drop_after);
      }
    };
  }

  void serve(Handler handler) {
    handler_ = std::move(handler);
    if (server_) return;
    server_ = std::make_unique<test::TestServer>();
    server_->http().Get("/updates/App-2.0.0-full.nupkg",
                        [this](const httplib::Request& req, httplib::Response& res) { handler_(req, res); });
    server_->start();
  }

  // Runs download_asset; returns "" on success or the error's display text, and collects the progress.
  std::string download() {
    SignedFeedSource source(server_ ? server_->base_url() + "/updates" : "http://127.0.0.1:9/updates",
                            std::make_shared<const UpdaterConfig>(), make_envelope_slot(), client_);
    auto [sender, receiver] = make_progress_channel();
    auto result = source.download_asset(asset_, destination(), std::move(sender));
    progress_.clear();
    while (auto value = receiver.receive()) progress_.push_back(*value);
    if (result) return "";
    EXPECT_EQ(result.error().kind(), FrameworkError::Kind::Other);
    return result.error().display();
  }

  fs::path destination() const { return dir_ / "App-2.0.0-full.partial"; }
  fs::path resume() const { return dir_ / "App-2.0.0-full.nupkg.resume"; }
  std::vector<test::SeenRequest> requests() const {
    return server_ ? server_->requests() : std::vector<test::SeenRequest>{};
  }

  test::TempDir dir_;
  std::string body_;
  AssetRecord asset_;
  Handler handler_;
  UpdateClientSettings client_;
  std::unique_ptr<test::TestServer> server_;
  std::vector<std::int16_t> progress_;
};

TEST_F(Download, FetchesAWholePackageWithoutARangeAndMovesItIntoPlace) {
  asset_.sha256 = upper(asset_.sha256);  // the signed checksum may be written in either case
  serve(honest());
  ASSERT_EQ(download(), "");
  EXPECT_TRUE(test::read_file(destination()) == body_);
  EXPECT_FALSE(fs::exists(resume()));
  EXPECT_EQ(progress_, std::vector<std::int16_t>{100});  // one chunk, one value
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Range"), std::nullopt);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "identity");
}

TEST_F(Download, SendsOneProgressValuePerWholePercentageAcrossChunks) {
  use_package(3 * 1024 * 1024 + 5);
  serve(honest());
  ASSERT_EQ(download(), "");
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), 100);
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1], progress_[i]);
  // 64 KiB chunks of a 3 MiB package: about two percent each, never more than 48 values.
  EXPECT_GE(progress_.size(), 40u);
}

TEST_F(Download, ContinuesAResumeFileWithARangeRequest) {
  test::write_file(resume(), body_.substr(0, 1000));
  serve(honest());
  ASSERT_EQ(download(), "");
  EXPECT_TRUE(test::read_file(destination()) == body_);
  EXPECT_EQ(requests().at(0).header("Range"), "bytes=1000-");
  EXPECT_EQ(progress_, std::vector<std::int16_t>{100});

  // The bytes already on disk count in the checksum: a damaged start fails the whole file.
  fs::remove(destination());
  std::string damaged = body_.substr(0, 1000);
  damaged[500] ^= 1;
  test::write_file(resume(), damaged);
  EXPECT_EQ(download(), "Package checksum mismatch");
  EXPECT_FALSE(fs::exists(resume()));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(Download, AWholeBodyAnsweringARangeRequestStartsOver) {
  test::write_file(resume(), std::string(1000, 'x'));  // not the package's first bytes: must be overwritten
  serve([this](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, body_); });
  ASSERT_EQ(download(), "");
  EXPECT_TRUE(test::read_file(destination()) == body_);
  EXPECT_EQ(requests().at(0).header("Range"), "bytes=1000-");
}

TEST_F(Download, RefusesARangeReplyThatIsNotExactlyTheOneAskedFor) {
  const std::optional<std::string> replies[] = {"bytes 1000-4999/*", "bytes 1000-4998/5000", "bytes 999-4999/5000",
                                                "bytes  1000-4999/5000", std::nullopt};
  for (const auto& reply : replies) {
    test::write_file(resume(), body_.substr(0, 1000));
    serve([&](const httplib::Request&, httplib::Response& res) {
      if (reply) res.set_header("Content-Range", *reply);
      test::respond(res, 206, body_.substr(1000));
    });
    EXPECT_EQ(download(), "Server returned an incorrect download range") << reply.value_or("(none)");
    EXPECT_TRUE(test::read_file(resume()) == body_.substr(0, 1000));
    EXPECT_FALSE(fs::exists(destination()));
  }
}

TEST_F(Download, RefusesResponsesOtherThanAWholeBodyOrTheRangeAskedFor) {
  // Without a resume file no range is asked for, so a 206 is as wrong as any other status.
  for (int status : {206, 203, 204}) {
    serve([&](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Range", "bytes 0-4999/5000");
      test::respond(res, status, status == 204 ? "" : body_);
    });
    EXPECT_EQ(download(), "Unexpected download response") << status;
    EXPECT_FALSE(fs::exists(destination()));
  }
}

TEST_F(Download, StopsBeforeWritingPastTheSignedSize) {
  use_package(200000);
  serve([this](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, body_ + "!"); });
  EXPECT_EQ(download(), "Download exceeds expected size");
  const std::string kept = test::read_file(resume());
  EXPECT_LT(kept.size(), body_.size());
  EXPECT_TRUE(kept == body_.substr(0, kept.size()));
}

// A server that ignores "Accept-Encoding: identity" and sends a small gzip body decoding to far more than
// the signed size: the download stops at the size, having decoded at most one chunk past it.
TEST_F(Download, StopsAGzipBodyThatDecodesPastTheSignedSize) {
  use_package(200000);
  const std::string coded = test::gzip(body_ + std::string(32 * 1024 * 1024, '\0'));
  serve([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    test::respond(res, 200, coded);
  });
  EXPECT_EQ(download(), "Download exceeds expected size");
  const std::string kept = test::read_file(resume());
  EXPECT_LE(kept.size(), body_.size());
  EXPECT_GT(kept.size(), body_.size() - 65536);
  EXPECT_TRUE(kept == body_.substr(0, kept.size()));
}

// The client's overall limit cuts a body that stops arriving; what came is kept and asked for no more.
TEST_F(Download, ABodyCutByTheOverallLimitIsResumedWithARange) {
  // Shared with the server's thread, which may still be in the handler when the test body ends.
  auto released = std::make_shared<std::atomic<bool>>(false);
  serve([this, released](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body_.size(), "application/octet-stream",
                             [this, released](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(body_.data(), 3000);
                               for (int i = 0; i < 500 && !*released; ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return false;
                             });
  });
  client_.overall_limit = std::chrono::milliseconds(300);
  const std::string error = download();
  *released = true;
  EXPECT_THAT(error, ::testing::MatchesRegex("Operation timed out after [0-9]+ milliseconds with 3000 out of 5000 "
                                             "bytes received"));
  EXPECT_TRUE(test::read_file(resume()) == body_.substr(0, 3000));

  serve(honest());
  ASSERT_EQ(download(), "");
  EXPECT_TRUE(test::read_file(destination()) == body_);
  EXPECT_EQ(requests().back().header("Range"), "bytes=3000-");
}

TEST_F(Download, ResumesAfterAConnectionDroppedAtSixtyPercent) {
  serve(honest(3000));
  EXPECT_EQ(download(), "transfer closed with 2000 bytes remaining to read");
  EXPECT_TRUE(test::read_file(resume()) == body_.substr(0, 3000));

  serve(honest());
  ASSERT_EQ(download(), "");
  EXPECT_TRUE(test::read_file(destination()) == body_);
  EXPECT_EQ(requests().back().header("Range"), "bytes=3000-");
  ASSERT_FALSE(progress_.empty());
  EXPECT_GE(progress_.front(), 60);
}

TEST_F(Download, AResumeFileOfFullSizeIsUsedWhenItVerifiesAndReplacedWhenNot) {
  // A verified complete file needs no server at all.
  test::write_file(resume(), body_);
  ASSERT_EQ(download(), "");
  EXPECT_TRUE(test::read_file(destination()) == body_);
  EXPECT_FALSE(fs::exists(resume()));
  EXPECT_TRUE(progress_.empty());

  // A complete file with the wrong bytes, or a longer one, is deleted and fetched again from the start.
  serve(honest());
  for (const std::string& stale : {std::string(body_.size(), 'x'), body_ + "tail"}) {
    fs::remove(destination());
    test::write_file(resume(), stale);
    ASSERT_EQ(download(), "");
    EXPECT_TRUE(test::read_file(destination()) == body_);
    EXPECT_EQ(requests().back().header("Range"), std::nullopt);
  }
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Download, AFailedCheckDeletesOnlyACompleteFile) {
  // Right length, wrong bytes: nothing in it can be reused.
  serve([this](const httplib::Request&, httplib::Response& res) {
    test::respond(res, 200, std::string(body_.size(), 'x'));
  });
  EXPECT_EQ(download(), "Package checksum mismatch");
  EXPECT_FALSE(fs::exists(resume()));

  // A short body leaves its bytes for the next attempt.
  serve([this](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, body_.substr(0, 4000)); });
  EXPECT_EQ(download(), "Package size mismatch");
  EXPECT_TRUE(test::read_file(resume()) == body_.substr(0, 4000));
  EXPECT_FALSE(fs::exists(destination()));
}

TEST_F(Download, ClientAndFileErrorsKeepTheResumeFile) {
  test::write_file(resume(), body_.substr(0, 1000));
  serve([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  EXPECT_EQ(download(), "The requested URL returned error: 404");
  EXPECT_TRUE(test::read_file(resume()) == body_.substr(0, 1000));

  // The destination is taken by a folder: the verified file stays where it is.
  serve(honest());
  fs::create_directory(destination());
  EXPECT_EQ(download(),
            "Cannot move " + resume().string() + " to " + destination().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(test::read_file(resume()) == body_);
}

TEST(VerifyPackageFile, ChecksSizeThenChecksum) {
  test::TempDir dir;
  const std::string content = "package bytes";
  const AssetRecord asset{"App", "1.0.0", "Full", "a.nupkg", "", to_hex(sha256_raw(content)), content.size(), "", ""};
  test::write_file(dir / "a.nupkg", content);
  EXPECT_TRUE(verify_package_file(dir / "a.nupkg", asset));

  struct Case {
    std::string content;
    std::string expected;
  };
  for (const auto& c :
       {Case{"package byte", "Package size mismatch"}, Case{"package bytez", "Package checksum mismatch"}}) {
    test::write_file(dir / "a.nupkg", c.content);
    auto verified = verify_package_file(dir / "a.nupkg", asset);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().render(), c.expected);
  }
  auto missing = verify_package_file(dir / "b.nupkg", asset);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(),
            "Cannot open " + (dir / "b.nupkg").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kelvane
