#include "platform/curl_url.h"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace kelvane {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

constexpr char kCannotParse[] = "libcurl cannot parse the URL";

Result<std::string> get_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(handle, part, &raw, 0);
  CurlString text(raw);
  if (code != CURLUE_OK) return std::unexpected(Error(kCannotParse, Error(curl_url_strerror(code))));
  return std::string(text.get());
}

}  // namespace

Result<CurlUrlParts> curl_url_parts(std::string_view input) {
  CurlUrlHandle handle(curl_url());
  if (!handle) return std::unexpected(Error(kCannotParse, Error(curl_url_strerror(CURLUE_OUT_OF_MEMORY))));
  // The flags a transfer uses when it reads CURLOPT_URL, so the answer is the host it would contact.
  // libcurl reads a C string: a NUL byte would cut the URL short of what the caller checked.
  if (input.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(kCannotParse, Error("the URL contains a NUL byte")));
  }
  const std::string text(input);
  const CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(Error(kCannotParse, Error(curl_url_strerror(code))));
  auto scheme = get_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(scheme.error());
  auto host = get_part(handle.get(), CURLUPART_HOST);
  if (!host) return std::unexpected(host.error());
  return CurlUrlParts{std::move(*scheme), std::move(*host)};
}

}  // namespace kelvane
