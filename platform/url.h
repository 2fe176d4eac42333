#pragma once
// Absolute URLs read the way web browsers read them: the WHATWG URL Standard's basic URL parser, without
// a base URL.
//
// Covered: scheme lower-casing; stripping of leading and trailing C0 controls and spaces and removal of
// ASCII tab and newline anywhere; special schemes (http, https, ws, wss, ftp, file) with their authority
// rules, backslashes as path separators, userinfo, percent-decoded and lower-cased domain hosts, IPv4 hosts
// in every number form normalised to dotted decimal, bracketed IPv6 hosts serialised in compressed form,
// default ports dropped; opaque hosts and opaque paths for other schemes; dot-segment removal; percent-
// encoding of path, query, fragment and userinfo.
// Domains holding non-ASCII characters or "xn--" labels go through libidn2's domain-to-ASCII (see
// url_host.h), which is stricter than the Standard in three ways: hyphens in the third and fourth place
// of a non-ASCII label, labels over 63 and names over 255 bytes, and characters that IDNA2008 disallows
// (such as emoji) are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  // Serialised host: a lower-case domain, dotted-decimal IPv4, "[...]" IPv6, an opaque host, or "" (file
  // URLs without a host, non-special URLs with an empty authority). Absent when the URL has no authority.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default port
  std::string path;                     // serialised path: "/a/b" or, for an opaque path, the path text
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  bool opaque_path = false;             // e.g. "mailto:x", "data:..."

  // The serialised URL (the "href").
  std::string href() const;
};

// True for "http", "https", "ws", "wss", "ftp" and "file" (lower case).
bool is_special_scheme(std::string_view scheme);

// The port a special scheme implies (80, 443, 21); nothing for "file" and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses `input` as an absolute URL. Fails with one of: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "invalid host character", "invalid domain name" (with libidn2's reason as the cause), "URL is not valid
// UTF-8".
// Pure; any thread.
Result<Url> parse_url(std::string_view input);

}  // namespace kelvane
