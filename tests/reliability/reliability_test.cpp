// The real updater under load, tampering, crashes and a flaky network, in temporary bundles served from
// 127.0.0.1. Sizes and counts are small by default; KELVANE_RELIABILITY_FULL=1 runs the larger versions.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source/test_server.h"
#include "src/source/content_verification.h"
#include "src/trust/config.h"
#include "src/trust/feed.h"
#include "src/update/ready_record.h"
#include "support/zip_builder.h"
#include "update_bundle.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_line;
using test::last_line;
using test::Release;
using test::UpdateBundle;

bool full_runs() {
  const char* value = std::getenv("KELVANE_RELIABILITY_FULL");
  return value != nullptr && std::string(value) == "1";
}

// Serves one release's feed and package. The package honours "Range: bytes=N-"; each response may be cut
// at the next unused point of a drop plan; every body byte handed to the connection is counted. The feed
// can be held back until the test opens the gate.
class ReleaseServer {
 public:
  explicit ReleaseServer(const Release& release) : release_(release) {
    server_.http().Get("/releases.mac.signed.json", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      gate_changed_.wait_for(lock, 30s, [this] { return gate_open_; });
      res.set_content(current_envelope(), "application/json");
    });
    server_.http().Get("/" + release_.file_name,
                       [this](const httplib::Request& req, httplib::Response& res) { serve_package(req, res); });
    server_.start();
  }

  std::string source() const { return server_.base_url(); }
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    gate_changed_.notify_all();
  }
  // Cut responses at these package offsets, each used once, in ascending order.
  void drop_at(std::vector<std::size_t> offsets) {
    std::lock_guard lock(mutex_);
    std::sort(offsets.begin(), offsets.end());
    drops_ = std::move(offsets);
  }
  // Pause this long after every 64 KiB of package body.
  void throttle(std::chrono::microseconds pause) { pause_us_ = pause.count(); }
  void serve_envelope(std::string envelope) {
    std::lock_guard lock(mutex_);
    envelope_override_ = std::move(envelope);
  }
  std::size_t bytes_served() const { return bytes_served_; }
  std::size_t drops_left() const {
    std::lock_guard lock(mutex_);
    return drops_.size();
  }

 private:
  std::string current_envelope() const { return envelope_override_.empty() ? release_.envelope : envelope_override_; }

  void serve_package(const httplib::Request& req, httplib::Response& res) {
    const std::string& body = release_.package;
    std::size_t start = 0;
    const std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0) {
      start = std::stoul(range.substr(6));
      if (start >= body.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()));
    }
    std::size_t cut = body.size();
    {
      std::lock_guard lock(mutex_);
      auto next = std::upper_bound(drops_.begin(), drops_.end(), start);
      drops_.erase(drops_.begin(), next);
      if (!drops_.empty()) {
        cut = drops_.front();
        drops_.erase(drops_.begin());
      }
    }
    res.set_content_provider(body.size() - start, "application/octet-stream",
                             [this, start, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::size_t at = start + offset;
                               if (at >= cut) return false;  // closes the connection mid-body
                               const std::size_t n = std::min<std::size_t>(64 * 1024, cut - at);
                               if (!sink.write(release_.package.data() + at, n)) return false;
                               bytes_served_ += n;
                               const auto pause = std::chrono::microseconds(pause_us_.load());
                               if (pause.count() > 0) std::this_thread::sleep_for(pause);
                               return true;
                             });
  }

  const Release& release_;
  test::TestServer server_;
  mutable std::mutex mutex_;
  std::condition_variable gate_changed_;
  bool gate_open_ = true;
  std::vector<std::size_t> drops_;
  std::string envelope_override_;
  std::atomic<std::int64_t> pause_us_{0};
  std::atomic<std::size_t> bytes_served_{0};
};

// Event members come in key order.
std::string release_result(const std::string& state, std::size_t bytes) {
  return "{\"bytes\":" + std::to_string(bytes) + ",\"event\":\"result\",\"state\":\"" + state +
         "\",\"version\":\"1.1.0\"}";
}

TEST(Load, OfSixteenActionsStartedTogetherExactlyOneProceeds) {
  const Release release = test::make_release(1000);
  ReleaseServer server(release);
  UpdateBundle bundle;
  constexpr int kActions = 16;
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round) {
    // The action holding the lock waits for its feed until the fifteen others have ended.
    server.close_gate();
    std::vector<test::RunResult> results(kActions);
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    bool go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kActions; ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return go; });
        }
        results[static_cast<std::size_t>(i)] = bundle.run({"--update", "check"}, server.source());
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
      });
    }
    {
      std::lock_guard lock(mutex);
      go = true;
    }
    changed.notify_all();
    {
      std::unique_lock lock(mutex);
      changed.wait_for(lock, 60s, [&] { return ended >= kActions - 1; });
    }
    server.open_gate();
    for (auto& t : threads) t.join();

    int proceeded = 0;
    for (const auto& r : results) {
      EXPECT_EQ(r.err, "");
      if (r.exit_status == 0) {
        ++proceeded;
        EXPECT_EQ(last_line(r.out), release_result("available", release.package.size()));
      } else {
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out,
                  error_line("Another update is in progress: Resource temporarily unavailable (os error 11)") + "\n");
      }
    }
    ASSERT_EQ(proceeded, 1) << "round " << round;
  }
}

// Every single-byte change of a signed envelope fails verification, whichever way the byte changes.
TEST(Tampering, EverySingleByteChangeOfASignedEnvelopeIsRefused) {
  const Release release = test::make_release(100);
  auto config = load_embedded_config();
  ASSERT_TRUE(config) << config.error().render();
  auto original = read_envelope(release.envelope);
  ASSERT_TRUE(original && verify_feed(*original, *config));
  int accepted = 0;
  for (std::size_t i = 0; i < release.envelope.size(); ++i) {
    for (const int flip : {0x01, 0x20, 0x80}) {
      std::string changed = release.envelope;
      changed[i] = static_cast<char>(static_cast<unsigned char>(changed[i]) ^ flip);
      auto envelope = read_envelope(changed);
      if (envelope && verify_feed(*envelope, *config)) {
        ++accepted;
        ADD_FAILURE() << "accepted with byte " << i << " ^ " << flip;
      }
    }
  }
  EXPECT_EQ(accepted, 0);
}

// Offsets, from the start of a record, of the fields that no content check reads (and, for a deflated
// entry, the first and last byte of its data: the final-block bit and the padding bits after the last
// block, which a decoder that stops at the declared size never needs): version needed and
// general-purpose flags (those that change how the data is read are compared with the central
// directory), modification time and date; in the central directory also the version made by, the
// internal attributes and the MS-DOS half of the external attributes (the Unix mode is in the other
// half). Changing one of them leaves every entry's name, mode and content as they were.
std::set<std::size_t> metadata_offsets(const std::string& zip) {
  std::set<std::size_t> out;
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 1)) {
    for (std::size_t k : {4, 5, 6, 7, 10, 11, 12, 13}) out.insert(at + k);
    if (u16(at + 8) == 8) {
      const std::size_t data = at + 30 + u16(at + 26) + u16(at + 28);
      const std::size_t compressed = u16(at + 18) | u16(at + 20) << 16;
      out.insert(data);
      out.insert(data + compressed - 1);
    }
  }
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 1)) {
    for (std::size_t k : {4, 5, 6, 7, 8, 9, 12, 13, 14, 15, 36, 37, 38, 39}) out.insert(at + k);
  }
  return out;
}

// A prepared package changed in any one byte of its headers, names, data or central directory (the
// metadata above aside) is refused by apply, and the native installer is never started.
TEST(Tampering, ApplyRefusesAPreparedPackageChangedInAnyOneByte) {
  const Release release = test::make_release(full_runs() ? 4096 : 512);
  UpdateBundle bundle;
  const std::string source = "http://127.0.0.1:9";  // apply reads only what is on disk
  fs::create_directories(bundle.cache_dir());
  test::write_file(bundle.cache_dir() / "kelvane-ready.json",
                   write_ready_record(Ready{*read_envelope(release.envelope), "1.1.0"}));
  const fs::path package = bundle.cache_dir() / release.file_name;

  test::write_file(package, release.package);
  auto intact = bundle.run({"--update", "apply"}, source);
  ASSERT_EQ(last_line(intact.out), "{\"event\":\"result\",\"state\":\"restarting\"}") << intact.out;
  // The installer runs on after apply has ended; wait for its record before clearing it.
  for (int i = 0; i < 500 && !fs::exists(bundle.installer_args()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(bundle.installer_args()));
  fs::remove(bundle.installer_args());

  const std::size_t bulk_begin = release.package.find(release.filler);
  ASSERT_NE(bulk_begin, std::string::npos);
  const std::size_t bulk_end = bulk_begin + release.filler.size();
  const auto metadata = metadata_offsets(release.package);
  std::vector<std::size_t> positions;
  // Every byte outside the bulk data in full runs, every third one otherwise (each try is a process).
  const std::size_t stride = full_runs() ? 1 : 3;
  for (std::size_t i = 0; i < release.package.size(); ++i) {
    if (metadata.contains(i)) continue;
    const bool bulk = i >= bulk_begin && i < bulk_end;
    if ((!bulk && i % stride == 0) || (bulk && (i - bulk_begin) % 61 == 0)) positions.push_back(i);
  }
  for (const std::size_t i : positions) {
    std::string changed = release.package;
    changed[i] = static_cast<char>(static_cast<unsigned char>(changed[i]) ^ (i % 2 ? 0x01 : 0x80));
    test::write_file(package, changed);
    auto run = bundle.run({"--update", "apply"}, source);
    EXPECT_EQ(run.exit_status, 1) << "byte " << i << ": " << run.out;
    EXPECT_FALSE(fs::exists(bundle.installer_args())) << "byte " << i;
    fs::remove(bundle.installer_args());
  }
}

// Names that would escape the folder are refused before any content is read: the entry's data is
// damaged, so reading it first would report the checksum instead.
TEST(Tampering, EscapingNamesAreRefusedBeforeAnyContentIsRead) {
  for (const std::string name : {"../../evil.txt", "/etc/evil.txt", "lib\\app\\evil.txt", "lib/app/../../evil"}) {
    std::string zip = test::ZipBuilder().file("lib/app/a.txt", "hello").file(name, "payload").bytes();
    zip = test::replace_bytes(zip, "payload", "PAYLOAD");  // the CRC no longer matches
    test::TempDir dir;
    test::write_file(dir / "p.nupkg", zip);
    const std::map<std::string, std::string> trees{{"p.nupkg", std::string(64, '0')}};
    auto verified = verify_package_contents(dir / "p.nupkg", "p.nupkg", trees, 1);
    ASSERT_FALSE(verified) << name;
    EXPECT_EQ(verified.error().render(), "Unsafe package entry") << name;
  }
}

TEST(FlakyNetwork, ADownloadCutThirtyTimesEndsReadyByteExactWithBoundedTraffic) {
  const std::size_t size = full_runs() ? 64u << 20 : 16u << 20;
  constexpr int kDrops = 30;
  const Release release = test::make_release(size);
  ReleaseServer server(release);
  std::mt19937_64 random(12);
  std::set<std::size_t> points;
  while (points.size() < kDrops) points.insert(1 + random() % (release.package.size() - 1));
  server.drop_at({points.begin(), points.end()});

  UpdateBundle bundle;
  std::string last;
  int runs = 0;
  for (; runs < 2 * kDrops + 5; ++runs) {
    auto run = bundle.run({"--update", "download"}, server.source());
    EXPECT_EQ(run.err, "");
    last = last_line(run.out);
    if (run.exit_status == 0) break;
  }
  EXPECT_EQ(last, release_result("ready", release.package.size()));
  EXPECT_EQ(server.drops_left(), 0u);
  EXPECT_LE(runs, kDrops + 1);
  EXPECT_TRUE(test::read_file(bundle.cache_dir() / release.file_name) == release.package) << "not byte-exact";
  EXPECT_LE(server.bytes_served(), release.package.size() + kDrops * 64 * 1024);
}

// SIGKILL at random moments of downloads (of two releases in turn, so the Ready record is rewritten):
// the record on disk is always absent or one of the two whole records, and the next run completes.
TEST(Crashes, KilledDownloadsLeaveAWholeRecordOrNoneAndTheNextRunCompletes) {
  const int kills = 50;
  const Release release = test::make_release(full_runs() ? (32u << 20) : (2u << 20));
  ReleaseServer server(release);
  server.throttle(500us);
  UpdateBundle bundle;

  const auto first = bundle.run({"--update", "download"}, server.source());
  ASSERT_EQ(last_line(first.out), release_result("ready", release.package.size())) << first.out;
  const std::string record = test::read_file(bundle.cache_dir() / "kelvane-ready.json");
  const fs::path record_path = bundle.cache_dir() / "kelvane-ready.json";

  std::mt19937_64 random(99);
  for (int i = 0; i < kills; ++i) {
    // Start over half the time, so the kill meets the download rather than the prepared check.
    if (i % 2 == 0) {
      fs::remove(record_path);
      fs::remove(bundle.cache_dir() / release.file_name);
    }
    const pid_t pid = bundle.start({"--update", "download"}, server.source());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 120000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    if (fs::exists(record_path)) {
      EXPECT_EQ(test::read_file(record_path), record) << "kill " << i;
    }
    for (const auto& entry : fs::directory_iterator(bundle.cache_dir())) {
      const std::string name = entry.path().filename().string();
      // A kill between the download's two renames leaves the verified file under its ".partial" name (the
      // next download sweeps it), and one inside a record write leaves that write's temporary file under
      // its unique name, which is never read as a record.
      const std::string partial = fs::path(release.file_name).replace_extension("partial").string();
      EXPECT_TRUE(name == release.file_name || name == release.file_name + ".resume" || name == partial ||
                  name == "kelvane-ready.json" || name.starts_with("kelvane-ready.json.tmp-") ||
                  name == "kelvane-update.lock" || name == "kelvane-update.log" || name == "kelvane-recovery" ||
                  name == ".betaId" || name == ".tarnwick_lock")
          << "kill " << i << " left " << name;
    }
    EXPECT_FALSE(fs::exists(bundle.cache_dir() / "kelvane-recovery")) << "kill " << i;

    auto next = bundle.run({"--update", "download"}, server.source());
    ASSERT_EQ(last_line(next.out), release_result("ready", release.package.size())) << "kill " << i << ": " << next.out;
    EXPECT_EQ(test::read_file(record_path), record);
  }
}

}  // namespace
}  // namespace kelvane
