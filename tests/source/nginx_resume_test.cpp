// A package download from a real nginx that is killed midway and restarted: the second attempt must
// continue the resume file with a range request and end byte-exact.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/digest.h"
#include "src/source/signed_feed_source.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";

// Binds to port 0 on loopback (the zeroed address leaves sin_port at 0), so the kernel picks a
// free port, reads that port back with getsockname, then closes the socket so nginx can bind the
// same number later.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// nginx in the foreground as one process of the current user, with everything it writes under `prefix`.
// Access log lines are "STATUS RANGE-HEADER".
class Nginx {
 public:
  // "daemon off" and "master_process off" keep nginx in the one spawned process, so pid_ is the
  // server itself and a SIGKILL ends serving at once. Every temp, log and pid path sits under
  // prefix, so two instances with different prefixes never share files. limit_rate caps the bytes
  // per second of each response.
  Nginx(const fs::path& prefix, const fs::path& root, int port, const std::string& limit_rate) {
    fs::create_directories(prefix);
    const std::string p = prefix.string();
    const fs::path conf = prefix / "nginx.conf";
    test::write_file(conf, "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + p + "/nginx.pid;\n" +
                               "error_log " + p + "/error.log;\nevents { worker_connections 16; }\nhttp {\n" +
                               "  log_format ranges '$status $http_range';\n  access_log " + p +
                               "/access.log ranges;\n" + "  client_body_temp_path " + p + "/body;\n  proxy_temp_path " +
                               p + "/proxy;\n" + "  fastcgi_temp_path " + p + "/fastcgi;\n  uwsgi_temp_path " + p +
                               "/uwsgi;\n" + "  scgi_temp_path " + p +
                               "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
                               root.string() + ";\n    limit_rate " + limit_rate + ";\n  }\n}\n");
    // -p sets the prefix and -e sends early startup errors to the same error.log that the
    // readiness check prints on failure.
    std::vector<std::string> args{kNginx, "-p", p, "-c", conf.string(), "-e", p + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kNginx, nullptr, nullptr, argv.data(), environ), 0);
    // Polls every 10 ms for up to 5 s until the port accepts connections, so the constructor
    // returns only once nginx is listening or the wait has run out.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!accepts_connections(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(accepts_connections(port)) << test::read_file(prefix / "error.log");
  }
  ~Nginx() { kill(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Reaping with waitpid after SIGKILL leaves no zombie. Setting pid_ to -1 makes a second call,
  // such as the one from the destructor after an explicit kill, a no-op.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(NginxResume, ADownloadCutByStoppingTheServerResumesWithARangeAfterItsRestart) {
  if (!fs::exists(kNginx)) GTEST_SKIP() << "nginx is not installed";
  test::TempDir dir;
  const fs::path root = dir / "www";
  const fs::path downloads = dir / "packages";
  fs::create_directories(root);
  fs::create_directories(downloads);

  // A fixed seed makes the 1 MiB of pseudo-random bytes the same on every run, and random content
  // makes any wrong offset in the resumed data show up as a mismatch.
  std::mt19937 generator(5);
  std::string body(1024 * 1024, '\0');
  for (auto& c : body) c = static_cast<char>(generator());
  test::write_file(root / "App-2.0.0-full.nupkg", body);
  const framework::AssetRecord asset{"App",       "2.0.0", "Full", "App-2.0.0-full.nupkg", "", to_hex(sha256_raw(body)),
                                     body.size(), "",      ""};
  // The test expects the finished package at destination and the bytes received so far in resume,
  // which must not survive a completed download.
  const fs::path destination = downloads / "App-2.0.0-full.partial";
  const fs::path resume = downloads / "App-2.0.0-full.nupkg.resume";
  const int port = free_loopback_port();
  SignedFeedSource source("http://127.0.0.1:" + std::to_string(port), std::make_shared<const UpdaterConfig>(),
                          make_envelope_slot());

  {
    // Slow enough (about 4 s for the whole package) to be stopped midway for sure.
    Nginx slow(dir / "nginx1", root, port, "256k");
    framework::FwStatus first;
    std::thread download([&] { first = source.download_asset(asset, destination, std::nullopt); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Reports 0 while the resume file does not exist yet, so the wait loop keeps polling instead
    // of failing.
    auto received = [&] {
      std::error_code ec;
      auto size = fs::file_size(resume, ec);
      return ec ? 0 : size;
    };
    // At 256k per second the whole body takes about 4 s, so waiting for 100000 bytes, or at most
    // 10 s, stops the server partway through the transfer.
    while (received() < 100000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    slow.kill();
    download.join();
    // The download must have failed because the connection broke, not finished within the wait.
    ASSERT_FALSE(first) << "the download ended before nginx was stopped";
    EXPECT_EQ(first.error().kind(), framework::FrameworkError::Kind::Other);
  }
  // The resume file must hold an exact prefix of the body, at least as long as the kill threshold
  // and shorter than the whole.
  const std::string kept = test::read_file(resume);
  ASSERT_GE(kept.size(), 100000u);
  ASSERT_LT(kept.size(), body.size());
  EXPECT_TRUE(kept == body.substr(0, kept.size()));
  EXPECT_FALSE(fs::exists(destination));

  // "0" turns off nginx's rate limit. The same port keeps the source's base URL valid, and a new
  // prefix gives this instance an access log of its own.
  Nginx restarted(dir / "nginx2", root, port, "0");
  auto second = source.download_asset(asset, destination, std::nullopt);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(test::read_file(destination) == body);
  EXPECT_FALSE(fs::exists(resume));
  // Exactly one logged request, answered 206 and asking for "bytes=N-" with N the kept length: for
  // example, a kept size of 131072 must log "206 bytes=131072-", proving the second attempt
  // fetched only the rest.
  EXPECT_EQ(test::read_file(dir / "nginx2" / "access.log"), "206 bytes=" + std::to_string(kept.size()) + "-\n");
}

}  // namespace
}  // namespace kelvane
