#pragma once
// The host of a URL (the URL Standard's host parser), used by the URL parser.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

// Parses the host text of a URL's authority, which must not be empty, and returns its serialised form.
// `special`: the URL has a special scheme, so the host is a domain or an IP address; otherwise an opaque
// host (kept as written, percent-encoded) or a bracketed IPv6 address.
//   "[...]"  -> IPv6, compressed and lower case ("invalid IPv6 address")
//   opaque   -> refuses forbidden host characters ("invalid host character")
//   domain   -> percent-decoded and lower-cased, forbidden characters refused ("invalid domain
//               character"); a name with non-ASCII characters or an "xn--" label goes through libidn2's
//               domain-to-ASCII, non-transitional ("invalid domain name" with libidn2's reason, also for
//               Punycode that does not decode, such as "xn--", and with "the name maps to nothing" when
//               the mapping erases every character); a domain whose last label is a number is
//               an IPv4 address in decimal, octal or hexadecimal parts and becomes dotted decimal
//               ("invalid IPv4 address")
// Pure; any thread.
Result<std::string> parse_url_host(std::string_view input, bool special);

}  // namespace kelvane
