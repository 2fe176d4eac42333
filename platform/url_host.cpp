/*
 * Turns the host text of a URL's authority into its serialised form. parse_url_host picks one of
 * three paths by the first character and `special`: bracketed text goes to parse_ipv6 and then
 * serialize_ipv6; a non-special host is checked for forbidden characters and percent-encoded; a
 * special host is percent-decoded, lower-cased, checked, passed through libidn2 when needs_idna
 * says so, and, when ends_in_number holds, handed to parse_ipv4 to become dotted decimal. The
 * helpers keep no state between calls, and every failure carries one of the fixed messages below.
 */
#include "platform/url_host.h"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/percent_encoding.h"

namespace kelvane {
namespace {

constexpr char kInvalidIpv4[] = "invalid IPv4 address";
constexpr char kInvalidIpv6[] = "invalid IPv6 address";
constexpr char kInvalidDomainChar[] = "invalid domain character";
constexpr char kInvalidHostChar[] = "invalid host character";
constexpr char kInvalidDomain[] = "invalid domain name";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The set that opaque hosts may not contain; '%' is absent, so percent escapes in an opaque host
// are kept as written.
bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains add '%', C0 controls and DEL. The domain is already percent-decoded, so "%25" becomes
// "%" and is refused here. The byte is compared unsigned, so UTF-8 bytes of 0x80 and above pass on
// to IDNA.
bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Always returns at least one part: "" gives {""}, "a..b" gives {"a", "", "b"}, and a trailing
// separator gives a trailing empty part. The callers rely on this when they call back().
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// ---- IPv4 ----

// One part of an IPv4 host: decimal, "0x" hexadecimal or "0" octal; an empty number after the prefix is
// zero. Values are clamped far above any valid part so that range checks stay exact without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part fails, so "1..2" is no IPv4 address. "0x" alone leaves nothing after the prefix
  // and yields 0. A lone "0" stays decimal. "08" is read as octal and fails on the 8.
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  // Any value over 2^32 already fails the range checks in parse_ipv4. Holding the value at 2^40
  // keeps value * 16 + 15 far inside 64 bits.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    // A hexadecimal digit above the radix fails, such as 'a' in a decimal part or '9' in an octal
    // one.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kClamp) value = kClamp;
  }
  return value;
}

// A domain whose last label is a number is an IPv4 address (or an invalid one), never a name.
bool ends_in_number(std::string_view domain) {
  // A single trailing dot is ignored ("1.2.3.4." is tested on "4"). A domain that is only "" is
  // never a number. "example.com" is a name because "com" is neither digits nor a valid number.
  // "foo.0x1f" counts as a number, so parse_ipv4 then refuses "foo".
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail(kInvalidIpv4);
    numbers.push_back(*number);
  }
  const std::size_t n = numbers.size();
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return fail(kInvalidIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view text) {
  // `piece` is the next piece to fill, and `compress` is the piece index where "::" stood. at()
  // returns '\0' past the end, so look-ahead needs no bounds checks.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  const auto end = [&] { return p >= text.size(); };

  // A leading ':' must be "::". It takes piece 0, so "::1" puts 1 in piece 1 before the move
  // below.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return fail(kInvalidIpv6);
    // A ':' here is the second colon of a "::" (the first was consumed after the previous piece).
    // A second "::" fails, and each "::" reserves at least one zero piece.
    if (at(p) == ':') {
      if (compress) return fail(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. In "12345" the fifth digit is then neither ':' nor the
    // end, and the branch below refuses it.
    while (length < 4 && !end() && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' means the digits just read start a dotted IPv4 tail. p moves back so they are reread
    // as decimal. The tail needs two free pieces, hence piece > 6 fails.
    if (at(p) == '.' && !end()) {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return fail(kInvalidIpv6);
      p -= length;
      int numbers_seen = 0;
      while (!end()) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return fail(kInvalidIpv6);
          ++p;
        }
        if (end() || !is_digit(at(p))) return fail(kInvalidIpv6);
        std::optional<unsigned> part;
        while (!end() && is_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return fail(kInvalidIpv6);
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return fail(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    }
    // A ':' after a piece must be followed by more text, so a trailing single ':' fails.
    if (at(p) == ':' && !end()) {
      ++p;
      if (end()) return fail(kInvalidIpv6);
    } else if (!end()) {
      return fail(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces written after the "::" move to the end of the array, and the gap between them
  // becomes zeros. For "1::2", 1 is in piece 0, compress is 2 and 2 is in piece 2; one swap moves
  // it to piece 7, giving 1:0:0:0:0:0:0:2.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalidIpv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // Starting from 1, only runs of two or more zeros are compressed. The strict comparison keeps
  // the first of equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::string out;
  char buffer[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i >= *compress && i < *compress + best) {
      // At piece 0 the whole "::" is written. Elsewhere the previous piece already added its ':'.
      // A run that ends at piece 7 thus ends the text with "::".
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    // "%x" gives lower-case hex without leading zeros, at most four digits plus NUL in the buffer.
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(address[i]));
    out += buffer;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- domain to ASCII ----

bool needs_idna(std::string_view domain) {
  // IDNA is needed for any non-ASCII byte, or for a label beginning "xn--" in any case, so that
  // Punycode labels are validated.
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split(domain, '.')) {
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

struct IdnFree {
  void operator()(char* text) const { idn2_free(text); }
};

// UTS #46 processing as the URL Standard sets it: non-transitional, Bidi and joiner rules checked, STD3
// rules off. libidn2 also applies IDNA2008's hyphen, length and disallowed-character rules, which the
// Standard leaves off; those names are refused rather than read another way.
Result<std::string> domain_to_ascii(const std::string& domain) {
  char* raw = nullptr;
  // idn2_to_ascii_8z reads a NUL-terminated UTF-8 string. raw goes into the unique_ptr at once, so
  // every return below frees the buffer, and a null result frees nothing.
  const int code = idn2_to_ascii_8z(domain.c_str(), &raw, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, IdnFree> ascii(raw);
  // libidn2's own message becomes the cause under the fixed "invalid domain name".
  if (code != IDN2_OK) return std::unexpected(Error(kInvalidDomain, Error(idn2_strerror(code))));
  // Characters the mapping erases (U+00AD, U+034F, ...) can leave nothing; an empty result is a failure.
  if (*ascii.get() == '\0') return std::unexpected(Error(kInvalidDomain, Error("the name maps to nothing")));
  return std::string(ascii.get());
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input, bool special) {
  // Only a closing ']' is accepted, and "[" alone fails. The brackets are stripped for parsing and
  // written back around the compressed form.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  // '%' is not forbidden here, so existing escapes stay. Other bytes go through the C0-control
  // percent-encode set.
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(c)) return fail(kInvalidHostChar);
    }
    return percent_encode(input, PercentEncodeSet::C0Control);
  }
  // Decoding comes first: "%41" becomes "A" and then "a", and "%2F" becomes "/" and is refused
  // below.
  std::string domain = percent_decode(input);
  // Checked before and after the IDNA step: the bytes libidn2 is given, and what its mapping produced
  // (a full-width solidus becomes "/", for one). A NUL would also end libidn2's reading early.
  for (char& c : domain) {
    if (is_forbidden_domain_char(c)) return fail(kInvalidDomainChar);
    // Only A-Z changes; bytes of 0x80 and above are left for libidn2.
    c = ascii_lower(c);
  }
  if (needs_idna(domain)) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    domain = std::move(*ascii);
    // The IDNA output must be plain ASCII and free of forbidden characters.
    for (char c : domain) {
      if (is_forbidden_domain_char(c) || static_cast<unsigned char>(c) >= 0x80) return fail(kInvalidDomainChar);
    }
  }
  // The IPv4 test runs on the final ASCII name; a name whose last label is numeric but malformed
  // fails rather than staying a domain.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace kelvane
