#pragma once
// libcurl's own reading of a URL. libcurl does not follow the WHATWG rules everywhere (it takes "\" as part
// of the userinfo, for one), so libcurl is only ever handed the WHATWG serialisation of a URL, and its
// reading of that serialisation must name the same scheme, host and port as ours.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/curl_library.h"
#include "platform/error.h"
#include "platform/url.h"

namespace kelvane {

// A libcurl URL handle, freed through the table it was made with.
struct CurlUrlDeleter {
  const CurlFunctions* curl;
  void operator()(CURLU* handle) const { curl->url_cleanup(handle); }
};
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of the URL in `handle` (curl_url_get without flags). Fails with "libcurl cannot parse the
// URL" and libcurl's own message as the cause, for instance when the URL has no such part.
Result<std::string> curl_url_part(const CurlFunctions& curl, CURLU* handle, CURLUPart part);

struct CurlUrlParts {
  std::string scheme;                 // as libcurl reports it (lower case)
  std::string host;                   // as libcurl reports it
  std::optional<std::uint16_t> port;  // the port it would connect to; nothing for a scheme without one
};

// Parses `input` with libcurl's URL API and the flags a transfer applies to its URL. Fails with
// "libcurl cannot parse the URL" with libcurl's own message as the cause (also when the URL has no host),
// or with curl_library's error when libcurl cannot be loaded. Any thread.
Result<CurlUrlParts> curl_url_parts(std::string_view input);

// Succeeds when libcurl, given url.href(), would contact url's scheme, host and port (the scheme's
// default port when url has none). Fails with curl_url_parts' error or with "libcurl reads another
// scheme, host or port in the URL". Any thread.
Status check_libcurl_reading(const Url& url);

// The text to hand to libcurl for the absolute URL `input`: its serialisation (parse_url, then href()),
// once check_libcurl_reading holds for it. Errors: the URL parser's, or check_libcurl_reading's.
// Any thread.
Result<std::string> url_for_libcurl(std::string_view input);

}  // namespace kelvane
