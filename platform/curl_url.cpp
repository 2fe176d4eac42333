/*
 * Compares libcurl's reading of a URL with the WHATWG parser's. curl_url_parts loads libcurl,
 * parses the text with a CURLU handle and the transfer's flags, and reads back the scheme, host
 * and port. check_libcurl_reading compares those with the parsed Url, and url_for_libcurl chains
 * parse_url, that check and href(). Every string libcurl hands out is released with curl_free
 * through the loaded table.
 */
#include "platform/curl_url.h"

#include <charconv>
#include <memory>
#include <string>

#include "platform/curl_library.h"

namespace kelvane {
namespace {

// The library is loaded at run time, so its strings are freed through the table's curl_free.
struct CurlStringDeleter {
  const CurlFunctions* curl;
  void operator()(char* text) const { curl->free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

constexpr char kCannotParse[] = "libcurl cannot parse the URL";
constexpr char kReadsOtherwise[] = "libcurl reads another scheme, host or port in the URL";

}  // namespace

Result<std::string> curl_url_part(const CurlFunctions& curl, CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  const CURLUcode code = curl.url_get(handle, part, &raw, 0);
  // Wrapped before the code is checked, so a string is freed on every path.
  CurlString text(raw, {&curl});
  if (code != CURLUE_OK) return std::unexpected(Error(kCannotParse, Error(curl.url_strerror(code))));
  // A success that returns no string is reported as out of memory.
  if (!text) return std::unexpected(Error(kCannotParse, Error(curl.url_strerror(CURLUE_OUT_OF_MEMORY))));
  return std::string(text.get());
}

Result<CurlUrlParts> curl_url_parts(std::string_view input) {
  const auto library = curl_library();
  if (!library) return std::unexpected(library.error());
  const CurlFunctions& curl = **library;
  CurlUrlHandle handle(curl.url(), {&curl});
  if (!handle) return std::unexpected(Error(kCannotParse, Error(curl.url_strerror(CURLUE_OUT_OF_MEMORY))));
  // The flags a transfer uses when it reads CURLOPT_URL, so the answer is the host it would contact.
  // libcurl reads a C string: a NUL byte would cut the URL short of what the caller checked.
  if (input.find('\0') != std::string_view::npos) {
    return std::unexpected(Error(kCannotParse, Error("the URL contains a NUL byte")));
  }
  // The copy supplies the terminating NUL that url_set needs.
  const std::string text(input);
  const CURLUcode code =
      curl.url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return std::unexpected(Error(kCannotParse, Error(curl.url_strerror(code))));
  auto scheme = curl_url_part(curl, handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(scheme.error());
  auto host = curl_url_part(curl, handle.get(), CURLUPART_HOST);
  if (!host) return std::unexpected(host.error());
  std::optional<std::uint16_t> port;
  char* raw_port = nullptr;
  const CURLUcode port_code = curl.url_get(handle.get(), CURLUPART_PORT, &raw_port, CURLU_DEFAULT_PORT);
  CurlString port_text(raw_port, {&curl});
  if (port_code == CURLUE_OK) {
    const std::string_view digits(port_text.get());
    std::uint16_t value = 0;
    // A uint16 target rejects values above 65535 as out of range, and the end check rejects
    // trailing characters.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
      return std::unexpected(Error(kCannotParse, Error("unreadable port " + std::string(digits))));
    }
    port = value;
  } else if (port_code != CURLUE_NO_PORT) {
    return std::unexpected(Error(kCannotParse, Error(curl.url_strerror(port_code))));
  }
  return CurlUrlParts{std::move(*scheme), std::move(*host), port};
}

Status check_libcurl_reading(const Url& url) {
  const auto theirs = curl_url_parts(url.href());
  if (!theirs) return std::unexpected(theirs.error());
  // Our side uses the explicit port or the scheme's default, matching libcurl's defaulted port.
  // Two empty optionals compare equal for schemes without a port.
  const auto port = url.port ? url.port : default_port(url.scheme);
  // A Url without a host always fails, even when libcurl finds one.
  if (theirs->scheme != url.scheme || !url.host || theirs->host != *url.host || theirs->port != port) {
    return fail(kReadsOtherwise);
  }
  return {};
}

Result<std::string> url_for_libcurl(std::string_view input) {
  const auto url = parse_url(input);
  if (!url) return std::unexpected(url.error());
  if (auto same = check_libcurl_reading(*url); !same) return std::unexpected(same.error());
  // The serialisation, not the caller's text, is returned, because that is what was checked.
  return url->href();
}

}  // namespace kelvane
