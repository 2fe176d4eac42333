#pragma once
// libcurl's own reading of a URL. libcurl does not follow the WHATWG rules everywhere (it takes "\" as part
// of the userinfo, for one), so a decision made on the WHATWG reading of a URL that libcurl will fetch
// must also hold for libcurl's reading.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

struct CurlUrlParts {
  std::string scheme;  // as libcurl reports it (lower case)
  std::string host;    // as libcurl reports it
};

// Parses `input` with libcurl's URL API and the flags a transfer applies to its URL. Fails with
// "libcurl cannot parse the URL" with libcurl's own message as the cause (also when the URL has no host).
// Any thread.
Result<CurlUrlParts> curl_url_parts(std::string_view input);

}  // namespace kelvane
