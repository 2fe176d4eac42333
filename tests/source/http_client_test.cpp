/*
 * Exercises the updater's HTTP client against local servers: proxy choice from environment
 * variables, request headers, caller-sized body reads, gzip decoding, the overall time limit,
 * header lookup, status and redirect errors, URL checks, truncated bodies, certificate trust and
 * proxy tunnelling. Each test registers handlers on a TestServer before calling start(), then
 * fetches with new_update_http_client(...).get and reads the body through HttpResponse::read.
 * Failures are compared by their render() text, so the expected strings pin the client's exact
 * messages. ProxyStandIn is a raw socket listener on its own thread that records request lines and
 * refuses every request.
 */
#include "src/source/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "scoped_env.h"
#include "support/temp_dir.h"
#include "test_ca.h"
#include "test_server.h"

namespace kelvane {
namespace {

using test::TestServer;

// The fixed seed makes every call with the same size return the same bytes, so a body built here
// can be compared byte for byte with what the client reads back.
std::string random_bytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(generator());
  return out;
}

// Reads the whole body with reads of at most `chunk` bytes, checking that no read returns more.
Result<std::string> read_all(HttpResponse& response, std::size_t chunk) {
  // Bytes accumulate across reads; the first failed read ends the loop and its error is returned
  // in place of the partial body.
  std::string body;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    // The buffer's size is the caller's limit; a read must fill at most that many bytes.
    auto n = response.read(buffer);
    if (!n) return std::unexpected(n.error());
    EXPECT_LE(*n, chunk);
    // A zero-length read marks the end of the body.
    if (*n == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

// Only get() is called and no body is read, so this sees errors raised while sending and receiving
// the head; success returns "no error" so a comparison with an expected message fails with
// readable output.
std::string get_error(const std::string& url, const UpdateClientSettings& settings = {}) {
  auto response = new_update_http_client(settings).get(url);
  return response ? "no error" : response.error().render();
}

TEST(ChooseProxy, FollowsTheVariableOrderAndSkipsValuesThatDoNotParse) {
  struct Case {
    std::map<std::string, std::string> env;
    ProxyChoice expected;
  };
  // Each case is an environment and the ProxyChoice of proxy and exclusions; the cases together
  // show the order ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, where
  // the first value that parses wins.
  const Case cases[] = {
      {{}, {"", ""}},
      {{{"ALL_PROXY", "http://a:1"}, {"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}}, {"http://a:1", ""}},
      {{{"all_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}}, {"http://b:1", ""}},
      {{{"https_proxy", "http://d:1"}, {"HTTP_PROXY", "http://e:1"}, {"http_proxy", "http://f:1"}}, {"http://d:1", ""}},
      {{{"http_proxy", "http://f:1"}}, {"http://f:1", ""}},
      // Unparsable values are skipped, whatever their place.
      {{{"HTTPS_PROXY", "http://exa mple:1"}, {"HTTP_PROXY", "http://e:1"}}, {"http://e:1", ""}},
      {{{"ALL_PROXY", ""}, {"all_proxy", "http://"}, {"HTTPS_PROXY", "ftp://c:1"}, {"http_proxy", "f:3128"}},
       {"http://f:3128", ""}},
      // A proxy without a scheme is an http proxy, even when its name looks like another protocol's.
      {{{"HTTPS_PROXY", "ftp.corp:3128"}}, {"http://ftp.corp:3128", ""}},
      {{{"ALL_PROXY", "socks5h://s:1080"}}, {"socks5h://s:1080", ""}},
      // NO_PROXY wins over no_proxy, even when empty.
      {{{"NO_PROXY", "a.example,b.example"}, {"no_proxy", "c.example"}}, {"", "a.example,b.example"}},
      {{{"NO_PROXY", ""}, {"no_proxy", "c.example"}}, {"", ""}},
      {{{"no_proxy", "c.example"}, {"ALL_PROXY", "http://a:1"}}, {"http://a:1", "c.example"}},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment: an unset name gives nullopt, while a name set to ""
    // gives an empty string, which is how an empty NO_PROXY can still win over no_proxy.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The streamed text names the failing case, since the table entries carry no labels.
    EXPECT_EQ(choose_proxy(env), c.expected) << "case with " << c.env.size() << " variables, expected proxy "
                                             << c.expected.proxy << " and exclusions " << c.expected.no_proxy;
  }
}

TEST(HttpClient, SendsItsHeadersAndReadsTheBodyInCallerSizedChunks) {
  // One MiB plus 17 bytes is a multiple of neither chunk size, so each pass ends on a short read
  // before the zero-length one.
  const std::string body = random_bytes(1024 * 1024 + 17);
  TestServer server;
  server.http().Get("/p", [&](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, body); });
  server.start();

  // Each pass makes its own client and request, which is why the server records exactly two
  // requests.
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{65536}}) {
    auto response = new_update_http_client().get(server.base_url() + "/p", {{"X-Extra", "1"}});
    ASSERT_TRUE(response) << response.error().render();
    EXPECT_EQ(response->status(), 200);
    auto read = read_all(*response, chunk);
    ASSERT_TRUE(read) << read.error().render();
    EXPECT_TRUE(*read == body) << "chunk " << chunk;
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), "kelvane-updater");
  // With no caller override the client offers gzip.
  EXPECT_EQ(seen[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[0].header("X-Extra"), "1");
}

TEST(HttpClient, DecodesAGzipBodyAndLetsTheCallerReplaceAcceptEncoding) {
  const std::string text(300000, 'k');
  TestServer server;
  server.http().Get("/feed", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    test::respond(res, 200, test::gzip(text));
  });
  server.start();

  auto response = new_update_http_client().get(server.base_url() + "/feed");
  ASSERT_TRUE(response) << response.error().render();
  auto read = read_all(*response, 65536);
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_TRUE(*read == text);
  // received_bytes counts the coded bytes taken from the wire, not the decoded output, so it
  // equals the gzip body's size rather than 300000.
  EXPECT_EQ(response->received_bytes(), test::gzip(text).size());

  // A caller header with the same name replaces the client's Accept-Encoding instead of adding a
  // second one; the body is not read because only the request header is checked.
  auto identity = new_update_http_client().get(server.base_url() + "/feed", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(identity) << identity.error().render();
  EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "identity");
}

// A small gzip body that decodes to far more than the caller wants costs only what the caller reads:
// the body is decoded as it is read, and each received byte is taken from libcurl once.
TEST(HttpClient, DecodesAGzipBodyNoFurtherThanTheCallerReads) {
  // 64 MiB of zeros compresses to a body over 60000 bytes, large enough that reading just the
  // first MiB of output must leave most of it unreceived.
  const std::string bomb = test::gzip(std::string(64 * 1024 * 1024, '\0'));
  ASSERT_GT(bomb.size(), 60000u);
  TestServer server;
  server.http().Get("/bomb", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    test::respond(res, 200, bomb);
  });
  server.start();

  // The server sends gzip although identity was asked for, and the reads below still return
  // decoded bytes.
  auto response = new_update_http_client().get(server.base_url() + "/bomb", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(response) << response.error().render();
  std::vector<std::byte> buffer(65536);
  std::size_t decoded = 0;
  // Sixteen reads of at most 64 KiB each ask for at most 1 MiB of decoded output.
  for (int reads = 0; reads < 16; ++reads) {
    auto n = response->read(buffer);
    ASSERT_TRUE(n) << n.error().render();
    ASSERT_GT(*n, 0u);
    decoded += *n;
  }
  EXPECT_LE(decoded, 16u * 65536);
  // 1 MiB of output needs about 1 KiB of the 64 KiB body; libcurl hands it over in pieces of 16 KiB.
  EXPECT_LE(response->received_bytes(), 2u * 16384);
}

TEST(HttpClient, RefusesDamagedGzipBodiesAndCodingsItDidNotOffer) {
  const std::string text = "release feed text";
  const std::string coded = test::gzip(text);
  struct Case {
    std::string encoding;
    std::string body;
    std::string expected;  // the body, or "error: <message>"
  };
  // Covers the X-Gzip alias, a missing header treated as identity, an unoffered coding, stacked
  // codings, plain text labelled as gzip, a body missing its last four bytes, and two gzip members
  // back to back.
  const Case cases[] = {
      {"gzip", coded, text},
      {"X-Gzip", coded, text},
      {"identity", text, text},
      {"", text, text},
      {"br", text, "error: Unsupported content encoding: br"},
      {"gzip, gzip", test::gzip(coded), "error: Unsupported content encoding: gzip, gzip"},
      {"gzip", text, "error: Cannot decode the gzip body: incorrect header check"},
      {"gzip", coded.substr(0, coded.size() - 4), "error: The gzip body is cut short"},
      {"gzip", coded + coded, "error: The gzip body is followed by other data"},
  };
  // The handler reads cases[index] when each request arrives; this works because the loop below
  // sends one request at a time and advances index only after reading the reply.
  std::size_t index = 0;
  TestServer server;
  server.http().Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    if (!cases[index].encoding.empty()) res.set_header("Content-Encoding", cases[index].encoding);
    test::respond(res, 200, cases[index].body);
  });
  server.start();

  for (; index < std::size(cases); ++index) {
    const Case& c = cases[index];
    auto response = new_update_http_client().get(server.base_url() + "/f");
    // Reads of 7 bytes force the decoded output to be handed out across many calls.
    Result<std::string> body = response ? read_all(*response, 7) : std::unexpected(response.error());
    EXPECT_EQ(body ? *body : "error: " + body.error().render(), c.expected) << c.encoding;
  }
}

// The overall limit is the client's: a server that sends part of a body and then nothing ends the read
// with libcurl's time-out.
TEST(HttpClient, TheOverallLimitEndsABodyThatStopsArriving) {
  // Set once the test has its result, so the handler's wait of up to 500 sleeps of 10 ms ends
  // early instead of holding the server thread for five seconds.
  std::atomic<bool> released{false};
  TestServer server;
  server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(5000, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The provider sends 3000 of the announced 5000 bytes, then stalls
                               // and returns false, so the body never completes on its own.
                               if (offset == 0) return sink.write(std::string(3000, 'p').data(), 3000);
                               for (int i = 0; i < 500 && !released; ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return false;
                             });
  });
  server.start();

  UpdateClientSettings settings;
  // A 300 ms limit ends the stalled read well before the handler gives up.
  settings.overall_limit = std::chrono::milliseconds(300);
  auto response = new_update_http_client(settings).get(server.base_url() + "/slow");
  ASSERT_TRUE(response) << response.error().render();
  auto body = read_all(*response, 65536);
  released = true;
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().render(), ::testing::MatchesRegex("Operation timed out after [0-9]+ milliseconds with "
                                                             "3000 out of 5000 bytes received"));
  // The default limit, when a caller sets none, is 1800 seconds.
  EXPECT_EQ(UpdateClientSettings{}.overall_limit, std::chrono::seconds(1800));
}

TEST(HttpClient, LooksUpHeadersIgnoringCaseAndOnlyAsVisibleText) {
  TestServer server;
  server.http().Get("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Range", "bytes 0-9/10");
    // The value's last two bytes are outside ASCII, so the lookup below reports it as absent, the
    // same as a header that was never sent.
    res.set_header("X-Binary", "caf\xc3\xa9");
    test::respond(res, 200, "0123456789");
  });
  server.start();

  auto response = new_update_http_client().get(server.base_url() + "/h");
  ASSERT_TRUE(response) << response.error().render();
  // A lower-case name finds the header sent as Content-Range.
  EXPECT_EQ(response->header("content-range"), "bytes 0-9/10");
  EXPECT_EQ(response->header("X-Binary"), std::nullopt);
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
}

TEST(HttpClient, StatusErrorsAndTheRedirectLimitAreErrorsWithTheClientsMessage) {
  TestServer server;
  server.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.http().Get("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  // Redirects to itself with no end, so only the client's redirect limit stops it.
  server.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  int hops = 0;
  // hops keeps the last number requested; starting at 0 and stopping at 10 takes exactly ten
  // redirects.
  server.http().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    hops = std::stoi(req.matches[1]);
    if (hops < 10) {
      res.set_redirect("/hop/" + std::to_string(hops + 1));
    } else {
      test::respond(res, 200, "arrived");
    }
  });
  server.start();

  EXPECT_EQ(get_error(server.base_url() + "/missing"), "The requested URL returned error: 404");
  EXPECT_EQ(get_error(server.base_url() + "/broken"), "The requested URL returned error: 503");

  // Ten redirects are followed; the eleventh is an error.
  auto ten = new_update_http_client().get(server.base_url() + "/hop/0");
  ASSERT_TRUE(ten) << ten.error().render();
  EXPECT_EQ(hops, 10);
  // Counting from here isolates the /loop requests: the first request plus ten followed redirects
  // makes 11, and the eleventh redirect is refused without being sent.
  const std::size_t before = server.requests().size();
  EXPECT_EQ(get_error(server.base_url() + "/loop"), "Maximum (10) redirects followed");
  EXPECT_EQ(server.requests().size() - before, 11u);
}

// The update source is checked by the URL rules alone; libcurl's reading is checked here, for every URL
// the client hands over, before anything is sent.
TEST(HttpClient, RefusesAUrlThatLibcurlReadsOtherwise) {
  // The '!' in the host name is refused by libcurl's own URL parser before any connection is made.
  EXPECT_EQ(get_error("https://a!b.example/mac/feed.xml"), "libcurl cannot parse the URL: Bad hostname");
}

TEST(HttpClient, ABodyCutShortIsAReadError) {
  const std::string body = random_bytes(200000);
  TestServer server;
  server.http().Get("/cut",
                    [&](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, body, 120000); });
  server.start();

  auto response = new_update_http_client().get(server.base_url() + "/cut");
  ASSERT_TRUE(response) << response.error().render();
  std::string received;
  std::vector<std::byte> buffer(65536);
  // Declared outside the loop so the read that ended it can be checked afterwards.
  Result<std::size_t> n;
  while ((n = response->read(buffer)) && *n > 0) received.append(reinterpret_cast<const char*>(buffer.data()), *n);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().render(), "transfer closed with 80000 bytes remaining to read");
  EXPECT_TRUE(received == body.substr(0, 120000));
}

// Only the built-in roots (and a test's extra root) are trusted: a root that the machine's own store
// trusts through SSL_CERT_FILE and SSL_CERT_DIR is not enough.
TEST(HttpClient, TrustsTheBuiltInAndExtraRootsButNotTheMachineStore) {
  test::TempDir dir;
  // Both authorities share one directory, and the server presents a certificate from the one named
  // machine.
  test::TestCertificateAuthority machine(dir.path(), "machine");
  test::TestCertificateAuthority other(dir.path(), "other");
  TestServer server(machine.server_files());
  server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, "ok"); });
  server.start();

  // SSL_CERT_FILE and SSL_CERT_DIR point OpenSSL's usual locations at the machine root, which the
  // client must still not trust.
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", machine.root_file().string());
  env.set("SSL_CERT_DIR", dir.path().string());
  const std::string refused = "SSL certificate problem: unable to get local issuer certificate";
  EXPECT_EQ(get_error(server.base_url() + "/f"), refused);
  // An extra root that did not sign the server's certificate is refused the same way.
  EXPECT_EQ(get_error(server.base_url() + "/f", {other.root_pem()}), refused);

  // A certificate from a trusted root that names only other hosts.
  TestServer misnamed(machine.issue("misnamed", "IP:127.0.0.2,DNS:other.example"));
  misnamed.http().Get("/f", [](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, "ok"); });
  misnamed.start();
  EXPECT_EQ(get_error(misnamed.base_url() + "/f", {machine.root_pem()}),
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");

  // Passing the signing root as the extra root is what lets the same server through.
  auto trusted = new_update_http_client({machine.root_pem()}).get(server.base_url() + "/f");
  ASSERT_TRUE(trusted) << trusted.error().render();
  auto body = read_all(*trusted, 64);
  ASSERT_TRUE(body) << body.error().render();
  EXPECT_EQ(*body, "ok");
}

// A loopback listener standing in for a proxy: it records the head of every request it receives and
// refuses it.
class ProxyStandIn {
 public:
  // The address is zeroed, so its port is 0 and the kernel picks a free one; getsockname reads the
  // chosen port back.
  ProxyStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // The thread starts last, once the socket is listening and the port is known.
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ before join lets serve() exit within one 20 ms poll.
  ~ProxyStandIn() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  // Polling with a 20 ms time-out, instead of blocking in accept, lets the loop notice stop_.
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string head;
      char buffer[1024];
      // Reads until the blank line that ends the head, or until the peer closes or errors.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Only the request line is kept, such as the CONNECT line the test compares against.
        heads_.push_back(head.substr(0, head.find("\r\n")));
      }
      // The client reports this reply as "The requested URL returned error: 403".
      const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(connection, refusal.data(), refusal.size());
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

TEST(HttpClient, UsesTheProxyTheEnvironmentChoosesUnlessTheHostIsExcluded) {
  TestServer server;
  server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, "direct"); });
  server.start();
  ProxyStandIn proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // The only head the proxy should see is a tunnel request to the test server's port.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1";

  {
    test::ScopedEnv env;
    // The unparsable HTTPS_PROXY is skipped, so HTTP_PROXY is the proxy used.
    env.set("HTTPS_PROXY", "http://bad host");
    env.set("HTTP_PROXY", proxy_url);
    EXPECT_EQ(get_error(server.base_url() + "/f"), "The requested URL returned error: 403");
    EXPECT_EQ(proxy.heads(), std::vector<std::string>{connect});
  }
  {
    test::ScopedEnv env;
    env.set("ALL_PROXY", proxy_url);
    env.set("no_proxy", "127.0.0.1");
    auto response = new_update_http_client().get(server.base_url() + "/f");
    ASSERT_TRUE(response) << response.error().render();
    EXPECT_EQ(*read_all(*response, 64), "direct");
  }
  {
    // NO_PROXY takes precedence over no_proxy.
    test::ScopedEnv env;
    env.set("ALL_PROXY", proxy_url);
    env.set("NO_PROXY", "updates.example");
    env.set("no_proxy", "127.0.0.1");
    EXPECT_EQ(get_error(server.base_url() + "/f"), "The requested URL returned error: 403");
  }
  // Two tunnel requests in all, from the first and third blocks; the second bypassed the proxy.
  EXPECT_EQ(proxy.heads(), (std::vector<std::string>{connect, connect}));
  EXPECT_EQ(server.requests().size(), 1u);
}

// An HTTPS proxy is held to the same certificate rules as a server: with an untrusted or misnamed
// certificate the request fails in the TLS handshake, before any CONNECT reaches the proxy.
TEST(HttpClient, ChecksTheCertificateOfAnHttpsProxyBeforeTunnelling) {
  test::TempDir dir;
  test::TestCertificateAuthority trusted(dir.path(), "trusted");
  test::TestCertificateAuthority untrusted(dir.path(), "untrusted");
  TestServer target;
  target.http().Get("/f", [](const httplib::Request&, httplib::Response& res) { test::respond(res, 200, "ok"); });
  target.start();

  struct Case {
    test::TlsFiles proxy_certificate;
    std::string expected;
    std::size_t connects;
  };
  // connects is how many requests the proxy should record: none when the handshake fails, one when
  // it succeeds.
  const Case cases[] = {
      {untrusted.server_files(), "SSL certificate problem: unable to get local issuer certificate", 0},
      {trusted.issue("proxy-misnamed", "DNS:proxy.example"),
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'", 0},
      // The stand-in itself refuses the tunnel it is asked for, which shows it would have seen one.
      {trusted.server_files(), "The requested URL returned error: 400", 1},
  };
  for (const Case& c : cases) {
    TestServer proxy(c.proxy_certificate);
    proxy.start();
    test::ScopedEnv env;
    env.set("HTTPS_PROXY", proxy.base_url());
    // The target's trusted root is the only extra root, so each proxy certificate is judged
    // against it.
    EXPECT_EQ(get_error(target.base_url() + "/f", {trusted.root_pem()}), c.expected);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), c.connects) << c.expected;
    // Anything that reached the proxy must be a tunnel request, never the target's GET.
    for (const auto& request : seen) EXPECT_EQ(request.method, "CONNECT");
  }
  // No case gets through to the target, since the proxy never opens a tunnel.
  EXPECT_TRUE(target.requests().empty());
}

}  // namespace
}  // namespace kelvane
