#include "src/source/http_client.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/curl_library.h"
#include "platform/curl_url.h"
#include "src/source/builtin_roots.h"

namespace kelvane {
namespace {

constexpr long kConnectLimitSeconds = 15;
constexpr long kContinueWaitMs = 1000;
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferBytes = 64 * 1024;
constexpr int kPollWaitMs = 1000;
constexpr const char* kUserAgent = "kelvane-updater";

std::optional<std::string> parse_proxy(const std::string& value) {
  // libcurl's own default scheme for a proxy written without one is http; guessing from the host name
  // instead would turn "ftp.corp:3128" into an ftp URL.
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  const auto library = curl_library();
  if (!library) return std::nullopt;
  const CurlFunctions& curl = **library;
  CurlUrlHandle url(curl.url(), {&curl});
  if (!url) return std::nullopt;
  if (curl.url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = curl_url_part(curl, url.get(), CURLUPART_SCHEME);
  auto host = curl_url_part(curl, url.get(), CURLUPART_HOST);
  static constexpr std::array<std::string_view, 6> kProxySchemes{"http",    "https",  "socks4",
                                                                 "socks4a", "socks5", "socks5h"};
  if (!scheme || std::find(kProxySchemes.begin(), kProxySchemes.end(), *scheme) == kProxySchemes.end()) {
    return std::nullopt;
  }
  if (!host || host->empty()) return std::nullopt;
  return text;
}

bool is_visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

struct EasyDeleter {
  const CurlFunctions* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct MultiDeleter {
  const CurlFunctions* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct SlistDeleter {
  const CurlFunctions* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// The body's content coding, from the final response's "Content-Encoding": none or "identity" is the body
// as sent, "gzip" (or its old name "x-gzip") one gzip member. Anything else was never offered.
Result<bool> is_gzip_coded(const CurlFunctions& curl, CURL* easy) {
  curl_header* found = nullptr;
  if (curl.easy_header(easy, "Content-Encoding", 0, CURLH_HEADER, -1, &found) != CURLHE_OK) return false;
  if (found->amount > 1) return fail("Unsupported content encoding: more than one Content-Encoding header");
  std::string value(found->value);
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (value.empty() || value == "identity") return false;
  if (value == "gzip" || value == "x-gzip") return true;
  return fail("Unsupported content encoding: " + std::string(found->value));
}

// zlib's inflate state for one gzip member, released with the response.
class GzipStream {
 public:
  GzipStream() = default;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream() {
    if (ready_) inflateEnd(&stream_);
  }

  Status start() {
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return fail("Cannot set up gzip decoding");
    ready_ = true;
    return {};
  }

  // Decodes from `in` into `out`; returns the bytes taken and given, and whether the member ended.
  struct Step {
    std::size_t taken;
    std::size_t given;
    bool ended;
  };
  Result<Step> inflate_some(std::span<const std::byte> in, std::span<std::byte> out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const std::size_t offered = stream_.avail_out;
    const int code = inflate(&stream_, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
      return fail(std::string("Cannot decode the gzip body: ") + (stream_.msg != nullptr ? stream_.msg : zError(code)));
    }
    return Step{in.size() - stream_.avail_in, offered - stream_.avail_out, code == Z_STREAM_END};
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

}  // namespace

// One request in flight: libcurl's handles plus the hand-over between its write callback and read().
struct HttpResponse::Transfer {
  const CurlFunctions& curl;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool attached = false;  // easy is added to multi
  std::array<char, CURL_ERROR_SIZE> error_text{};

  // The caller's buffer during read(); null outside it.
  std::byte* out = nullptr;
  std::size_t out_capacity = 0;
  std::size_t out_length = 0;
  // The tail of a delivery that did not fit the caller's buffer.
  std::vector<std::byte> carry;
  std::size_t carry_pos = 0;

  bool body_started = false;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::uint64_t received = 0;  // body bytes taken from libcurl, as sent

  // Gzip bodies are decoded here, as the caller reads, rather than by libcurl: libcurl decodes a whole
  // received block at once and, while the transfer is paused, keeps all of that output and offers it
  // again after every pause, so a small hostile body costs work and memory far past any limit of the
  // caller. Decoding on demand produces no byte the caller did not ask for.
  std::unique_ptr<GzipStream> gzip;
  std::vector<std::byte> coded;  // gzip input taken from libcurl and not yet decoded
  std::size_t coded_pos = 0;
  bool gzip_ended = false;

  explicit Transfer(const CurlFunctions& functions)
      : curl(functions), easy(nullptr, {&functions}), multi(nullptr, {&functions}), headers(nullptr, {&functions}) {
    carry.reserve(CURL_MAX_WRITE_SIZE);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached) curl.multi_remove_handle(multi.get(), easy.get());
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    self.body_started = true;
    if (self.out == nullptr || self.out_length == self.out_capacity || self.carry_pos < self.carry.size()) {
      self.paused = true;
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this delivery and offers it again after unpausing
    }
    const std::size_t take = std::min(n, self.out_capacity - self.out_length);
    std::memcpy(self.out + self.out_length, data, take);
    self.out_length += take;
    const auto* rest = reinterpret_cast<const std::byte*>(data) + take;
    self.carry.assign(rest, rest + (n - take));
    self.carry_pos = 0;
    self.received += n;
    return n;
  }

  // The next body bytes as sent, at most buffer.size() of them; 0 at the end of the body.
  Result<std::size_t> read_sent(std::span<std::byte> buffer);

  // The next decoded bytes of a gzip body.
  Result<std::size_t> read_gzip(std::span<std::byte> buffer) {
    for (;;) {
      if (coded_pos == coded.size()) {
        coded.resize(coded.capacity());
        auto n = read_sent(coded);
        if (!n) return std::unexpected(n.error());
        coded.resize(*n);
        coded_pos = 0;
        if (*n == 0) {
          if (gzip_ended) return 0;
          return fail("The gzip body is cut short");
        }
      }
      if (gzip_ended) return fail("The gzip body is followed by other data");
      auto step = gzip->inflate_some(std::span(coded).subspan(coded_pos), buffer);
      if (!step) return std::unexpected(step.error());
      coded_pos += step->taken;
      gzip_ended = step->ended;
      if (step->given > 0) return step->given;
    }
  }

  Error failure() const {
    if (error_text[0] != '\0') return Error(std::string(error_text.data()));
    return Error(curl.easy_strerror(result));
  }

  // Lets libcurl work on the transfer once, then notes whether it has finished.
  Status step() {
    int running = 0;
    CURLMcode code = curl.multi_perform(multi.get(), &running);
    if (code != CURLM_OK) return fail(curl.multi_strerror(code));
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy.get()) {
        done = true;
        result = message->data.result;
      }
    }
    return {};
  }

  Status wait() {
    CURLMcode code = curl.multi_poll(multi.get(), nullptr, 0, kPollWaitMs, nullptr);
    if (code != CURLM_OK) return fail(curl.multi_strerror(code));
    return {};
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const {
  long code = 0;
  transfer_->curl.easy_getinfo(transfer_->easy.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::optional<std::string> HttpResponse::header(const char* name) const {
  curl_header* found = nullptr;
  if (transfer_->curl.easy_header(transfer_->easy.get(), name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK) {
    return std::nullopt;
  }
  std::string value(found->value);
  if (!is_visible_ascii(value)) return std::nullopt;
  return value;
}

Result<std::size_t> HttpResponse::read(std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  if (transfer_->gzip) return transfer_->read_gzip(buffer);
  return transfer_->read_sent(buffer);
}

std::uint64_t HttpResponse::received_bytes() const { return transfer_->received; }

Result<std::size_t> HttpResponse::Transfer::read_sent(std::span<std::byte> buffer) {
  Transfer& t = *this;
  if (t.carry_pos < t.carry.size()) {
    const std::size_t take = std::min(buffer.size(), t.carry.size() - t.carry_pos);
    std::memcpy(buffer.data(), t.carry.data() + t.carry_pos, take);
    t.carry_pos += take;
    return take;
  }

  t.out = buffer.data();
  t.out_capacity = buffer.size();
  t.out_length = 0;
  Status status;
  if (t.paused) {
    t.paused = false;
    // Hands the kept delivery to on_body right away.
    CURLcode code = t.curl.easy_pause(t.easy.get(), CURLPAUSE_CONT);
    if (code != CURLE_OK) status = fail(t.curl.easy_strerror(code));
  }
  while (status && t.out_length == 0 && !t.done) {
    status = t.step();
    if (status && t.out_length == 0 && !t.done) status = t.wait();
  }
  const std::size_t length = t.out_length;
  t.out = nullptr;
  t.out_capacity = 0;
  t.out_length = 0;

  if (!status) return std::unexpected(status.error());
  if (length > 0) return length;
  if (t.result != CURLE_OK) return std::unexpected(t.failure());
  return 0;
}

ProxyChoice choose_proxy(const EnvLookup& env) {
  ProxyChoice choice;
  if (auto list = env("NO_PROXY")) {
    choice.no_proxy = *list;
  } else if (auto lower = env("no_proxy")) {
    choice.no_proxy = *lower;
  }
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = env(name);
    if (!value) continue;
    if (auto proxy = parse_proxy(*value)) {
      choice.proxy = *proxy;
      break;
    }
  }
  return choice;
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

HttpClient::HttpClient(std::shared_ptr<const std::string> roots_pem, ProxyChoice proxy,
                       std::chrono::milliseconds overall_limit)
    : roots_pem_(std::move(roots_pem)), proxy_(std::move(proxy)), overall_limit_(overall_limit) {}

HttpClient new_update_http_client(const UpdateClientSettings& settings) {
  std::string roots(builtin_web_roots_pem());
  if (!settings.extra_root_pem.empty()) {
    roots += '\n';
    roots += settings.extra_root_pem;
  }
  return HttpClient(std::make_shared<const std::string>(std::move(roots)), choose_proxy(process_environment),
                    settings.overall_limit);
}

Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::vector<std::pair<std::string, std::string>>& headers) const {
  const auto library = curl_library();
  if (!library) return std::unexpected(library.error());
  const CurlFunctions& curl = **library;
  // libcurl reads some URL texts differently from the URL rules the updater checks its source with.
  const auto target = url_for_libcurl(url);
  if (!target) return std::unexpected(target.error());
  auto transfer = std::make_unique<HttpResponse::Transfer>(curl);
  HttpResponse::Transfer& t = *transfer;
  t.easy.reset(curl.easy_init());
  t.multi.reset(curl.multi_init());
  if (!t.easy || !t.multi) return fail("Cannot create an HTTP transfer");

  for (const auto& [name, value] : headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl.slist_append(t.headers.get(), line.c_str());
    if (grown == nullptr) return fail("Cannot create an HTTP transfer");
    t.headers.release();
    t.headers.reset(grown);
  }

  curl_blob roots{const_cast<char*>(roots_pem_->data()), roots_pem_->size(), CURL_BLOB_COPY};
  CURL* e = t.easy.get();
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl.easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, target->c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.error_text.data());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(overall_limit_.count()));
  set(CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");  // offered; read() decodes, see Transfer
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  // Explicit values keep libcurl from reading the proxy variables on its own terms.
  set(CURLOPT_PROXY, proxy_.proxy.c_str());
  set(CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
  set(CURLOPT_HTTPPROXYTUNNEL, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set(CURLOPT_HTTPHEADER, t.headers.get());
  set(CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  if (code != CURLE_OK) return fail(std::string("Cannot set up the HTTP transfer: ") + curl.easy_strerror(code));

  if (CURLMcode added = curl.multi_add_handle(t.multi.get(), e); added != CURLM_OK) {
    return fail(curl.multi_strerror(added));
  }
  t.attached = true;

  // Run until the body starts (the first delivery pauses, since no buffer is offered yet) or the
  // transfer ends, which covers failures and empty bodies.
  while (!t.body_started && !t.done) {
    if (auto stepped = t.step(); !stepped) return std::unexpected(stepped.error());
    if (t.body_started || t.done) break;
    if (auto waited = t.wait(); !waited) return std::unexpected(waited.error());
  }
  if (t.done && t.result != CURLE_OK) return std::unexpected(t.failure());

  auto gzip_coded = is_gzip_coded(curl, e);
  if (!gzip_coded) return std::unexpected(gzip_coded.error());
  if (*gzip_coded) {
    t.gzip = std::make_unique<GzipStream>();
    if (auto started = t.gzip->start(); !started) return std::unexpected(started.error());
    t.coded.reserve(CURL_MAX_WRITE_SIZE);
  }
  return HttpResponse(std::move(transfer));
}

}  // namespace kelvane
