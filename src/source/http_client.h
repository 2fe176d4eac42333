#pragma once
// The update server client: one fixed libcurl configuration for every request the updater makes (the
// signed feed and package downloads), built afresh for each operation so that no connection outlives it.
//
// Settings of every client:
//  - one request may take 1800 s from connecting to the last body byte (tests shorten it through
//    UpdateClientSettings); connecting may take 15 s; an interim 100 (Continue) is awaited 1 s; nothing
//    else is limited;
//  - redirects are followed, at most 10 per request: the eleventh is an error, never a response;
//  - statuses 400 to 599 are errors whose message carries the status; the caller never sees them;
//  - only http and https are spoken, also when redirected;
//  - the server certificate is checked (with the server name sent) against the public web roots built
//    into the program (builtin_roots.h); the operating system's store (its CA file, CA directory,
//    SSL_CERT_FILE, SSL_CERT_DIR) is never read; no client certificate is offered;
//  - the proxy comes from the environment when the client is built (choose_proxy), never from libcurl's
//    own reading of it; requests through a proxy are tunnelled with CONNECT;
//  - requests carry our User-Agent, libcurl's Accept and "Accept-Encoding: gzip"; a gzip body (one member,
//    "Content-Encoding: gzip" or "x-gzip") is decoded as the caller reads it, whatever the request asked
//    for; any other content coding is an error. A request header of the caller's replaces the default of
//    that name.
//
// Reading the body. libcurl pushes received data into a callback; the callers pull the body in chunks of
// their own size (the updater uses 64 KiB) and decide after each chunk whether to go on. A response
// drives its transfer through a multi handle on the caller's thread, and only inside read(): a read runs
// the transfer until the caller's buffer holds data, and a delivery that finds the buffer full pauses the
// transfer (CURL_WRITEFUNC_PAUSE), so libcurl stops reading the socket until the next read. What does
// not fit the caller's buffer out of one delivery (at most libcurl's 16 KiB write size) is carried over
// to the next read. A gzip body is decoded on demand from what libcurl delivers, so a read decodes no
// more than the caller's buffer holds and every received byte is handed over once. Memory therefore
// stays flat and work stays in proportion to what the caller reads, whatever the body.
//
// Threads: a client and its responses belong to one thread at a time; different clients are independent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kelvane {

// The proxy a client uses and the hosts it reaches directly.
struct ProxyChoice {
  std::string proxy;     // proxy URL as libcurl takes it; empty for direct connections
  std::string no_proxy;  // comma-separated hosts reached directly (libcurl's syntax)

  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Proxy selection: the exclusion list is NO_PROXY, or no_proxy when NO_PROXY is not set; the proxy is the
// first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy that is set and parses.
// A value parses when, read with libcurl's URL parser ("http://" put in front when it has no "://"), it
// has a host and one of the schemes http, https, socks4, socks4a, socks5 or socks5h; the proxy is then
// that text (with the "http://" added). Pure apart from `env`. Loads libcurl (curl_library); when it cannot
// be loaded no value parses, and get() reports why.
ProxyChoice choose_proxy(const EnvLookup& env);

// The process environment, for choose_proxy.
std::optional<std::string> process_environment(const char* name);

// The only thing that may differ between update clients.
// Only tests change them: the updater offers no variable or option that reaches them.
struct UpdateClientSettings {
  // PEM certificates trusted beside the built-in roots.
  std::string extra_root_pem;
  // The time one request may take from connecting until its last body byte has been read.
  std::chrono::milliseconds overall_limit = std::chrono::seconds(1800);
};

// A response whose status and headers have arrived; the body is read through read().
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  // The status of the final response (redirects already followed).
  long status() const;

  // The first value of the final response's header `name` (any letter case), without surrounding
  // white space. Nothing when it is absent or holds anything but visible ASCII, space and tab.
  std::optional<std::string> header(const char* name) const;

  // Fills the start of `buffer` with the next body bytes and returns their number, blocking until at
  // least one byte is there; 0 means the body has ended (or `buffer` is empty). Errors: time-outs,
  // dropped connections, bodies shorter than announced (libcurl's messages), gzip data that is damaged,
  // cut short or followed by other bytes.
  Result<std::size_t> read(std::span<std::byte> buffer);

  // The body bytes taken from libcurl so far, as sent (before any gzip decoding).
  std::uint64_t received_bytes() const;

  struct Transfer;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
 public:
  // GET `url` with extra request headers (name, value). Returns once the final response's status and
  // headers are in. Errors (connection, name resolution, TLS, proxy, time-out, redirect limit, status
  // 400 to 599) are one message from libcurl, for example "The requested URL returned error: 404"; a
  // content coding other than gzip is "Unsupported content encoding: " and the header's value; a libcurl
  // that cannot be loaded is curl_library's error.
  Result<HttpResponse> get(const std::string& url,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  const ProxyChoice& proxy() const { return proxy_; }

 private:
  friend HttpClient new_update_http_client(const UpdateClientSettings& settings);
  HttpClient(std::shared_ptr<const std::string> roots_pem, ProxyChoice proxy, std::chrono::milliseconds overall_limit);

  std::shared_ptr<const std::string> roots_pem_;  // built-in roots plus any extra ones
  ProxyChoice proxy_;
  std::chrono::milliseconds overall_limit_;
};

// The updater's client with the settings above; the proxy is chosen from the environment now.
HttpClient new_update_http_client(const UpdateClientSettings& settings = {});

}  // namespace kelvane
