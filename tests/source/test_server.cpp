/*
 * Runs an httplib server, plain or TLS, on a background thread of the test process and records
 * each request it receives. It also provides helpers to answer with a body cut short and to gzip
 * data. A pre-routing hook copies method, target and headers into seen_ under mutex_ before any
 * route handler runs, and requests() copies that list out under the same lock. A test constructs
 * the server, registers handlers on http(), then calls start(); the destructor stops the server
 * and joins the thread. A global test environment also clears proxy variables before the tests
 * run.
 */
#include "test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "support/temp_dir.h"

namespace kelvane::test {

std::optional<std::string> SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // std::equal over both ranges also compares lengths, so "content-type" matches "Content-Type"
    // but "Range" does not match "Ranges". The first matching key in map order wins.
    if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return std::nullopt;
}

// tls_ only picks the scheme in base_url(); the certificate and key paths go straight to
// httplib::SSLServer.
TestServer::TestServer(const std::optional<TlsFiles>& tls) : tls_(tls.has_value()) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The hook always returns Unhandled, so httplib goes on to the registered route and recording
  // answers nothing itself.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    SeenRequest seen{req.method, req.target, {}};
    for (const auto& [key, value] : req.headers) seen.headers.emplace(key, value);
    {
      // Requests arrive on httplib's worker threads while the test thread may call requests(), so
      // both sides take mutex_.
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    // httplib slices bodies for Range requests on its own after the handler; these handlers answer
    // ranges themselves (or deliberately do not).
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void TestServer::start() {
  // bind_to_any_port lets the system choose a free port. If binding fails, the ASSERT returns from
  // start() before any thread starts, which leaves thread_ unjoinable for the destructor.
  port_ = server_->bind_to_any_port("127.0.0.1");
  ASSERT_GT(port_, 0) << "cannot bind a test server";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the server runs, so a test must not go on before it does.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() has to come first, because listen_after_bind() blocks in the background thread until the
// server stops; joining first would hang.
TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

// With drop_after, the declared length is still the full body size, but the provider writes only
// the first `cut` bytes, and its next call returns false. Example: a 10-byte body with drop_after
// 4 declares 10 bytes and writes 4 at offset 0; the call at offset 4 returns false. min() keeps
// cut within the body.
void respond(httplib::Response& res, int status, std::string body, std::optional<std::size_t> drop_after) {
  res.status = status;
  if (!drop_after) {
    res.set_content(std::move(body), "application/octet-stream");
    return;
  }
  const std::size_t length = body.size();
  const std::size_t cut = std::min(*drop_after, length);
  res.set_content_provider(length, "application/octet-stream",
                           [body = std::move(body), cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= cut) return false;  // closes the connection mid-body
                             sink.write(body.data() + offset, cut - offset);
                             return true;
                           });
}

std::string gzip(const std::string& data) {
  TempDir dir;
  write_file(dir / "body", data);
  // -n keeps the original name and time stamp out of the gzip header, so equal data gives equal
  // bytes; gzip replaces body with body.gz.
  RunResult run = run_program("/bin/gzip", {"-n", (dir / "body").string()});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return read_file(dir / "body.gz");
}

}  // namespace kelvane::test

namespace {

// These tests talk to 127.0.0.1 only: proxy settings of the machine running them must not apply.
class NoProxyFromTheMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name :
         {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      ::unsetenv(name);
    }
  }
};

// Registration happens at static initialization, so the environment is in place before
// RUN_ALL_TESTS runs its SetUp; gtest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kNoProxyFromTheMachine =
    ::testing::AddGlobalTestEnvironment(new NoProxyFromTheMachine);

}  // namespace
