// URL parser, the update-source check and libcurl's reading: a parsed URL's serialisation parses back to
// itself, and neither the source check nor libcurl's reading of the serialisation crashes on what the
// parser accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/curl_url.h"
#include "platform/url.h"
#include "src/trust/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = kelvane::parse_url(text);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = kelvane::parse_url(href);
  if (!again || again->href() != href) std::abort();
  (void)kelvane::check_libcurl_reading(*url);
  (void)kelvane::check_update_source(std::string(text));
  return 0;
}
