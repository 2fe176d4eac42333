// The update actions on the real executable: a temporary application bundle holding a copy of the
// updater and a recording stand-in for the native installer, a feed signed with the build's development
// seed, and packages served from 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/base64.h"
#include "platform/digest.h"
#include "platform/ed25519.h"
#include "platform/process.h"
#include "source/test_server.h"
#include "src/source/content_tree.h"
#include "src/trust/config.h"
#include "src/trust/feed.h"
#include "support/dev_key.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Forty 'a' characters, used both as every entry in SourceCommits and as RequiredBackendCommit, so
// the feed's commits always agree with each other.
const std::string kCommit(40, 'a');

// One release as the tests use it: the file name that appears in the feed and in the download URL,
// the version written into its manifest, and the zip bytes that are hashed, served and compared
// with what lands in the cache.
struct Package {
  std::string file_name;
  std::string version;
  std::string bytes;
};

// The same minimal manifest goes into each package and, through install, into the bundle's
// tw.version file, so the installed version and a package's version are written the same way.
std::string manifest_xml(const std::string& version) {
  return "<package><metadata><id>Kelvanes</id><version>" + version +
         "</version><channel>mac</channel></metadata></package>";
}

// A full package: its manifest and a game file big enough that a download takes several chunks.
Package make_package(const std::string& version, std::size_t payload_size) {
  std::string payload(payload_size, '\0');
  // A fixed starting state means every call produces the same sequence, so v2_'s first 150000
  // payload bytes equal v1_'s whole payload.
  std::uint32_t state = 2463534242u;
  for (auto& byte : payload) {  // xorshift: incompressible, reproducible
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Each byte keeps the low 8 bits of the state after its three shift steps.
    byte = static_cast<char>(state);
  }
  auto bytes = test::ZipBuilder()
                   .file("Kelvanes.nuspec", manifest_xml(version))
                   .file("Contents/MacOS/KelvanesGame", payload)
                   .file("Contents/Resources/version.txt", version)
                   .bytes();
  // The name follows "<id>-<version>-full.nupkg", for example "Kelvanes-2.0.0-full.nupkg".
  return {"Kelvanes-" + version + "-full.nupkg", version, std::move(bytes)};
}

std::string lines_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// std::getline does not yield an empty element after a final newline, so "a\nb\n" becomes {"a",
// "b"} and lines_of(split_lines(x)) gives x back.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// nlohmann::json keeps object keys sorted, so the text is always {"event":"error","message":...}
// followed by a newline, matching one stdout line of a failed action.
std::string error_line(const std::string& message) {
  return json{{"event", "error"}, {"message", message}}.dump() + "\n";
}

// Built by hand in sorted key order and without a newline; for v2_ and "ready" it reads
// {"bytes":<size>,"event":"result","state":"ready","version":"2.0.0"}.
std::string result_line(const std::string& state, const Package& package) {
  return "{\"bytes\":" + std::to_string(package.bytes.size()) + ",\"event\":\"result\",\"state\":\"" + state +
         "\",\"version\":\"" + package.version + "\"}";
}

const std::string kCurrent = R"({"event":"result","state":"current"})";
const std::string kRestarting = R"({"event":"result","state":"restarting"})";

// Lists only the direct entries of `dir`, by file name; fs::directory_iterator throws if `dir`
// does not exist.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Each test gets its own temporary bundle and cache, and a local server whose feed and package
// routes read signed_feed_ and served_ under mutex_.
class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // publish signs with the development seed, so a build without one cannot produce a feed the
    // updater accepts and the whole fixture is skipped.
    if (!test::dev_seed_file()) GTEST_SKIP() << "this build embeds a deployer key";
    fs::create_directories(macos_);
    fs::create_directories(bundle_ / "Contents" / "Resources");
    fs::create_directories(tmp_ / "home");
    fs::create_directories(cache_);
    fs::copy_file(KELVANE_UPDATER_EXE, updater_);
    fs::copy_file(KELVANE_FAKE_NATIVE_UPDATER, installer_);
    install("1.0.0");

    // Until publish fills signed_feed_ this route answers 404, which the "no feed" case depends
    // on.
    server_.http().Get("/updates/releases.mac.signed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      if (signed_feed_.empty()) return test::respond(res, 404, "not here");
      test::respond(res, 200, signed_feed_);
    });
    // The capture group is the package file name that serve_package looks up in served_.
    server_.http().Get(R"(/updates/([^/]+\.nupkg))",
                       [this](const httplib::Request& req, httplib::Response& res) { serve_package(req, res); });
    server_.start();
  }

  // Lets any provider still stuck in its stall loop return, so the server's threads can finish.
  void TearDown() override { stall_released_ = true; }

  void install(const std::string& version) {
    test::write_file(bundle_ / "Contents" / "Resources" / "tw.version", manifest_xml(version));
  }

  // Publishes a feed listing `packages`, signed with `seed` (the build's development seed by default).
  void publish(const std::vector<Package>& packages, const std::string& platform = "mac",
               std::optional<fs::path> seed = std::nullopt) {
    json assets = json::array();
    json commits = json::object();
    json trees = json::object();
    for (const auto& package : packages) {
      // compute_content_tree takes a path, so each package is written out first and its tree
      // digest is stored in ContentTrees under the package's file name.
      const fs::path file = tmp_ / ("built-" + package.file_name);
      test::write_file(file, package.bytes);
      auto tree = compute_content_tree(file);
      ASSERT_TRUE(tree.has_value()) << tree.error().render();
      // SHA256 is the lowercase hex of the raw digest of the exact served bytes, and Size is their
      // length.
      assets.push_back({{"PackageId", "Kelvanes"},
                        {"Version", package.version},
                        {"Type", "Full"},
                        {"FileName", package.file_name},
                        {"SHA256", to_hex(sha256_raw(package.bytes))},
                        {"Size", package.bytes.size()}});
      commits[package.version] = kCommit;
      trees[package.file_name] = tree->digest;
    }
    // Protocol comes from the embedded config, so the feed carries whatever protocol this build of
    // the updater expects.
    auto config = load_embedded_config();
    ASSERT_TRUE(config.has_value());
    const json feed = {{"Assets", assets},
                       {"Protocol", config->protocol},
                       {"Platform", platform},
                       {"MinimumClientVersion", "1.0.0"},
                       {"RequiredBackendCommit", kCommit},
                       {"SourceCommits", commits},
                       {"ContentTrees", trees}};
    // Signed here rather than by the signing tool, which refuses feeds the updater would reject.
    const std::string payload = feed.dump();
    std::array<unsigned char, 32> seed_bytes{};
    const std::string seed_text = test::read_file(seed.value_or(*test::dev_seed_file()));
    // The seed file must hold exactly 32 raw bytes; this check also keeps the std::copy below from
    // writing past seed_bytes.
    ASSERT_EQ(seed_text.size(), seed_bytes.size());
    std::copy(seed_text.begin(), seed_text.end(), seed_bytes.begin());
    const Ed25519SigningKey key{std::span<const unsigned char, 32>(seed_bytes)};
    // The signature covers the exact bytes of `payload`, which the envelope carries base64-encoded
    // beside the base64 signature.
    const auto signature = key.sign(payload);
    const Envelope envelope{
        base64_encode(payload),
        base64_encode(std::string(reinterpret_cast<const char*>(signature.data()), signature.size()))};
    // Written to a file and read back so tests can compare kelvane-ready.json against the
    // identical envelope text.
    test::write_file(tmp_ / "feed.signed.json", write_envelope(envelope));
    // Server threads read signed_feed_ and served_ concurrently, so both are replaced under the
    // lock; served_ keeps packages from earlier publishes.
    std::lock_guard lock(mutex_);
    signed_feed_ = test::read_file(tmp_ / "feed.signed.json");
    for (const auto& package : packages) served_[package.file_name] = package.bytes;
  }

  void serve_package(const httplib::Request& req, httplib::Response& res) {
    std::string body;
    {
      std::lock_guard lock(mutex_);
      auto found = served_.find(req.matches[1].str());
      if (found == served_.end()) return test::respond(res, 404, "not here");
      body = found->second;
    }
    std::size_t from = 0;
    // Only the "bytes=N-" form is handled; std::stoull stops at the '-'. For a 1000-byte body,
    // "bytes=400-" gives from = 400, "Content-Range: bytes 400-999/1000" and status 206.
    if (auto range = req.get_header_value("Range"); range.starts_with("bytes=")) {
      from = std::stoull(range.substr(6));
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()));
      res.status = 206;
    } else {
      res.status = 200;
    }
    // exchange clears the flag as it reads it, so only the first package request after it is set
    // stalls.
    const bool stall = stall_next_download_.exchange(false);
    const std::size_t length = body.size() - from;
    res.set_content_provider(
        length, "application/octet-stream",
        [this, body = std::move(body), from, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // A stalled download sends half of what it owes, then hangs until the
          // test lets go (by then the client has been killed).
          const std::size_t end = stall ? (body.size() - from) / 2 : body.size() - from;
          // offset counts from `from`; each call writes at most 64 KiB, so a stalled 1000-byte
          // body from 0 gets end = 500 and stops there.
          if (offset < end) {
            sink.write(body.data() + from + offset, std::min<std::size_t>(end - offset, 65536));
            return true;
          }
          while (!stall_released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return false;
        });
  }

  // HOME points into the temporary directory, and the source points at the local server's /updates
  // path.
  std::vector<std::string> environment() const {
    return {"HOME=" + (tmp_ / "home").string(), "KELVANE_UPDATE_CACHE=" + cache_.string(),
            "KELVANE_UPDATE_SOURCE=" + server_.base_url() + "/updates"};
  }

  // Runs the updater to completion with "--update" as its first word and returns its exit status
  // and captured output.
  test::RunResult update(const std::vector<std::string>& args) {
    std::vector<std::string> words{"--update"};
    words.insert(words.end(), args.begin(), args.end());
    return test::run_program(updater_, words, environment());
  }

  // Starts an update run without waiting for it (output discarded).
  ChildProcess start_update(const std::string& action) {
    SpawnOptions options;
    for (const auto& entry : environment()) {
      // Each "NAME=value" entry is split at its first '=' only, so any later '=' stays in the
      // value.
      options.environment_additions.emplace_back(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    }
    auto child = spawn_process(updater_, {"--update", action}, options);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  // Waits (a few seconds at most) until the resume file of `package` holds some bytes.
  bool wait_for_resume_bytes(const Package& package) {
    // Polls 1000 times at 5 ms. On error fs::file_size returns (uintmax_t)-1, which is greater
    // than 0, so the error code has to be checked as well.
    const fs::path resume = cache_ / (package.file_name + ".resume");
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (fs::file_size(resume, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The stand-in installer runs on its own after the updater has ended: wait for its record.
  std::optional<std::string> installer_arguments() {
    const fs::path record = installer_.string() + ".args";
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(record) && fs::exists(installer_.string() + ".fds")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it finish writing
        return test::read_file(record);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  std::string expected_installer_arguments(const Package& package, const std::string& pid) const {
    // Twelve lines in all, and the pid is at index 4 (apply, --package, path, --waitPid, pid,
    // ...), which the recover test relies on.
    return lines_of({"apply", "--package", (cache_ / package.file_name).string(), "--waitPid", pid, "--silent",
                     "--root", bundle_.string(), "--packageDir", cache_.string(), "--log",
                     (cache_ / "kelvane-native.log").string()});
  }

  // Downloads `target` successfully and checks the output shape.
  void download(const Package& target) {
    auto run = update({"download"});
    ASSERT_EQ(run.exit_status, 0) << run.out;
    auto lines = split_lines(run.out);
    // At least one progress line comes before the single result line.
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines.back(), result_line("ready", target));
    // Starting at -1 lets a first progress event of 0 percent pass the strictly-increasing check.
    int last = -1;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      auto event = json::parse(lines[i]);
      ASSERT_EQ(event["event"], "progress") << lines[i];
      const int percent = event["percent"];
      EXPECT_GT(percent, last) << run.out;  // sent only on change, and the file only grows
      last = percent;
    }
    EXPECT_EQ(last, 100);
  }

  // Must be declared first: the path members below are initialised from tmp_ in declaration order.
  test::TempDir tmp_;
  fs::path bundle_ = tmp_ / "Game.app";
  fs::path macos_ = bundle_ / "Contents" / "MacOS";
  fs::path updater_ = macos_ / "kelvane-updater";
  fs::path installer_ = macos_ / "VuvavaVoz";
  // Two levels deep under tmp_; one test removes it, and the updater then has to create it again.
  fs::path cache_ = tmp_ / "cache" / "nested";
  // With 64 KiB chunks, v2_'s 300000-byte payload alone takes at least five chunks, so several
  // progress steps are seen.
  Package v1_ = make_package("1.0.0", 150000);
  Package v2_ = make_package("2.0.0", 300000);

  test::TestServer server_;
  // Guards signed_feed_ and served_; the two atomics are read by provider threads without it.
  std::mutex mutex_;
  std::string signed_feed_;
  std::map<std::string, std::string> served_;
  std::atomic<bool> stall_next_download_{false};
  std::atomic<bool> stall_released_{false};
};

// With 2.0.0 installed nothing in the feed is newer, so even the unknown action "bogus" and
// "download" end with "current", exit 0 and an empty stderr.
TEST_F(UpdateE2E, CheckReportsCurrentWhenNothingIsNewerWhateverTheActionName) {
  install("2.0.0");
  publish({v1_, v2_});
  for (const std::string action : {"check", "bogus", "download"}) {
    auto run = update({action});
    EXPECT_EQ(run.exit_status, 0) << action;
    EXPECT_EQ(run.out, kCurrent + "\n") << action;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(UpdateE2E, DownloadPreparesTheReleaseThatCheckThenReportsReadyUntilThePackageIsDamaged) {
  publish({v1_, v2_});
  test::write_file(cache_ / v1_.file_name, v1_.bytes);  // the installed release's package, kept by the framework

  EXPECT_EQ(update({"check"}).out, result_line("available", v2_) + "\n");
  // Action names are case-sensitive: once an update is available, "Check" is refused with exit 1.
  auto unknown = update({"Check"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.out, error_line("Unknown update action"));

  download(v2_);
  const std::string envelope = test::read_file(tmp_ / "feed.signed.json");
  // kelvane-ready.json embeds the envelope text byte for byte together with the target version,
  // and the recovery record holds the same envelope with the installed version 1.0.0.
  EXPECT_EQ(test::read_file(cache_ / "kelvane-ready.json"), R"({"envelope":)" + envelope + R"(,"version":"2.0.0"})");
  EXPECT_EQ(test::read_file(cache_ / "kelvane-recovery" / "release.json"),
            R"({"envelope":)" + envelope + R"(,"version":"1.0.0"})");
  EXPECT_TRUE(test::read_file(cache_ / "kelvane-recovery" / v1_.file_name) == v1_.bytes);
  EXPECT_TRUE(test::read_file(cache_ / v2_.file_name) == v2_.bytes);

  // Each log line is a positive integer without leading zeros, a space, then the message; only the
  // messages and their order are compared.
  const std::regex log_line(R"(([1-9][0-9]*) (.*))");
  std::vector<std::string> messages;
  for (const auto& line : split_lines(test::read_file(cache_ / "kelvane-update.log"))) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, log_line)) << line;
    messages.push_back(match[2]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"download started", "download manager returned", "download succeeded",
                                                "signed package ready"}));

  EXPECT_EQ(update({"check"}).out, result_line("ready", v2_) + "\n");

  // A flipped byte inside the game file: same size, the archive still opens, the contents no longer match.
  std::string damaged = v2_.bytes;
  // XOR with 1 flips the lowest bit of the middle byte, so the size stays the same and check has
  // to compare the contents to fall back to "available".
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  test::write_file(cache_ / v2_.file_name, damaged);
  EXPECT_EQ(update({"check"}).out, result_line("available", v2_) + "\n");
}

TEST_F(UpdateE2E, ADownloadKilledMidwayResumesFromItsResumeFile) {
  publish({v1_, v2_});
  // Only the first package download stalls, so the process started next hangs halfway through v2_.
  stall_next_download_ = true;
  auto first = start_update("download");
  // Once the resume file has bytes, the first process is holding the update lock and has saved
  // part of the download.
  ASSERT_TRUE(wait_for_resume_bytes(v2_));

  // Meanwhile a second action finds the update lock taken and gives up at once.
  auto second = update({"check"});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.out, error_line("Another update is in progress: Resource temporarily unavailable (os error 11)"));

  ::kill(first.pid(), SIGKILL);
  auto ended = first.wait();
  ASSERT_TRUE(ended.has_value());
  // false means the process did not exit normally; the second field is the signal that ended it.
  EXPECT_EQ(*ended, (ProcessExit{false, SIGKILL}));
  // Lets the hung provider thread return before the next download.
  stall_released_ = true;

  const auto kept = fs::file_size(cache_ / (v2_.file_name + ".resume"));
  ASSERT_GT(kept, 0u);
  download(v2_);
  std::vector<std::string> ranges;
  for (const auto& request : server_.requests()) {
    if (auto range = request.header("Range")) ranges.push_back(*range);
  }
  // Exactly one request carried a Range header, and it starts at the size the killed run left
  // behind.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"}));
}

TEST_F(UpdateE2E, ApplyStartsTheInstallerWithTwelveArgumentsAndNoOtherDescriptor) {
  publish({v1_, v2_});
  download(v2_);

  // The value of "--pid" is passed on unchanged as the installer's "--waitPid".
  auto run = update({"apply", "--pid", "4242"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out, kRestarting + "\n");
  EXPECT_EQ(installer_arguments(), expected_installer_arguments(v2_, "4242"));
  // The installer saw only descriptors 0, 1 and 2, so the updater let no other open descriptor
  // through.
  EXPECT_EQ(test::read_file(installer_.string() + ".fds"), "0\n1\n2\n");

  // Altered after the download: the content check refuses it, the file stays, nothing is started.
  fs::remove(installer_.string() + ".args");
  std::string altered = v2_.bytes;
  altered[altered.size() / 3] = static_cast<char>(altered[altered.size() / 3] ^ 0x20);
  test::write_file(cache_ / v2_.file_name, altered);
  auto refused = update({"apply"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, error_line("Invalid checksum"));
  EXPECT_TRUE(fs::exists(cache_ / v2_.file_name));
  // Gives an installer that was wrongly started time to write its record before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(installer_.string() + ".args"));
}

TEST_F(UpdateE2E, RecoverInstallsTheRecoveryCopyUnlessItIsTheInstalledVersion) {
  publish({v1_, v2_});
  // The installed release's package in the cache is what download copies into kelvane-recovery.
  test::write_file(cache_ / v1_.file_name, v1_.bytes);
  download(v2_);

  // The recovery copy is 1.0.0 and 1.0.0 is still installed, so recover refuses and keeps the
  // prepared update.
  auto same = update({"recover"});
  EXPECT_EQ(same.exit_status, 1);
  EXPECT_EQ(same.out, error_line("Already running the recovery version"));
  EXPECT_TRUE(fs::exists(cache_ / "kelvane-ready.json"));

  install("2.0.0");  // the update went in, and the new version will not start
  // With the cached copy gone, the restored file can only have come from the recovery copy.
  fs::remove(cache_ / v1_.file_name);
  auto run = update({"recover"});
  EXPECT_EQ(run.exit_status, 0) << run.out;
  EXPECT_EQ(run.out, kRestarting + "\n");
  EXPECT_TRUE(test::read_file(cache_ / v1_.file_name) == v1_.bytes);
  EXPECT_FALSE(fs::exists(cache_ / "kelvane-ready.json"));
  // Without "--pid" the installer waits for the updater itself, whose id only the run knew.
  auto args = split_lines(installer_arguments().value_or(""));
  ASSERT_EQ(args.size(), 12u);
  // Index 4 is the "--waitPid" value, here the updater's own positive pid.
  ASSERT_TRUE(std::regex_match(args[4], std::regex("[1-9][0-9]*"))) << args[4];
  EXPECT_EQ(lines_of(args), expected_installer_arguments(v1_, args[4]));
}

TEST_F(UpdateE2E, RefusedFeedsAreOneErrorLineAndLeaveOnlyTheLockBehind) {
  const fs::path other_seed = tmp_ / "other.seed";
  // A seed of the right length that is not the development seed, so its signature does not verify.
  test::write_file(other_seed, std::string(32, '\x5a'));
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another key", [&] { publish({v2_}, "mac", other_seed); }, "Untrusted update feed"},
      {"another platform", [&] { publish({v2_}, "win"); }, "Update feed belongs to another platform"},
      {"no feed", [&] {}, "The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty cache, so the listing at the end shows only what this case
    // left.
    fs::remove_all(cache_);
    {
      std::lock_guard lock(mutex_);
      // Cleared so a case that publishes nothing does not see the feed from the previous case.
      signed_feed_.clear();
    }
    c.publish();
    for (const std::string action : {"check", "download"}) {
      auto run = update({action});
      EXPECT_EQ(run.exit_status, 1);
      EXPECT_EQ(run.out, error_line(c.message));
      EXPECT_EQ(run.err, "");
    }
    // The framework keeps its rollout id beside the lock; nothing of the update's own state appears.
    EXPECT_EQ(names_in(cache_), (std::set<std::string>{".betaId", "kelvane-update.lock"}));
  }
}

}  // namespace
}  // namespace kelvane
