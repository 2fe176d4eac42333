#pragma once
// An HTTP(S) server inside the test process on 127.0.0.1 with an ephemeral port, for handlers that
// misbehave on purpose. It records every request before its handler runs, and it leaves Range requests
// to the handlers (httplib would otherwise answer them by itself), so a handler decides the status and
// the Content-Range.

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::test {

struct SeenRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // as httplib keeps them (names compared ignoring case)

  std::optional<std::string> header(const std::string& name) const;
};

struct TlsFiles {
  std::filesystem::path certificate;  // PEM chain served to clients
  std::filesystem::path key;          // PEM private key
};

class TestServer {
 public:
  // Plain HTTP, or HTTPS with `tls`. Register handlers on http(), then start().
  explicit TestServer(const std::optional<TlsFiles>& tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return *server_; }
  void start();
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://..."
  std::vector<SeenRequest> requests() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// Serves `body` with `status`, cutting the connection after `drop_after` body bytes when given.
void respond(httplib::Response& res, int status, std::string body, std::optional<std::size_t> drop_after = {});

// `data` compressed by the gzip program (a gzip member as a web server sends it).
std::string gzip(const std::string& data);

}  // namespace kelvane::test
