#include "platform/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf8.h"

namespace kelvane {
namespace {

constexpr char kRelative[] = "relative URL without a base";
constexpr char kEmptyHost[] = "empty host";
constexpr char kInvalidPort[] = "invalid port number";
constexpr char kInvalidIpv4[] = "invalid IPv4 address";
constexpr char kInvalidIpv6[] = "invalid IPv6 address";
constexpr char kInvalidDomainChar[] = "invalid domain character";
constexpr char kInvalidHostChar[] = "invalid host character";
constexpr char kNonAsciiDomain[] = "non-ASCII domain names are not supported";
constexpr char kNotUtf8[] = "URL is not valid UTF-8";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The standard's percent-encode sets, each a superset of the one before it (Query and SpecialQuery
// aside). The input is UTF-8, so encoding every byte of a non-ASCII code point gives its UTF-8 escape.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_query_set(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return in_query_set(c);
    case EncodeSet::SpecialQuery: return in_query_set(c) || c == '\'';
    case EncodeSet::Path: return in_path_set(c);
    case EncodeSet::Userinfo:
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return true;
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!needs_encoding(byte, set)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_encoded(out, c, set);
  return out;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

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

bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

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
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kClamp) value = kClamp;
  }
  return value;
}

// A domain whose last label is a number is an IPv4 address (or an invalid one), never a name.
bool ends_in_number(std::string_view domain) {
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
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  const auto end = [&] { return p >= text.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return fail(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return fail(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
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
    if (at(p) == ':' && !end()) {
      ++p;
      if (end()) return fail(kInvalidIpv6);
    } else if (!end()) {
      return fail(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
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
      if (i == *compress) out += i == 0 ? "::" : ":";
      continue;
    }
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(address[i]));
    out += buffer;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- hosts ----

Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(c)) return fail(kInvalidHostChar);
    }
    return encoded(input, EncodeSet::C0Control);
  }
  std::string domain = percent_decoded(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(kNonAsciiDomain);
    if (is_forbidden_domain_char(c)) return fail(kInvalidDomainChar);
    c = ascii_lower(c);
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// ---- the parser ----

class Parser {
 public:
  Parser(Url& url, std::string_view rest) : url_(url), rest_(rest), special_(is_special_scheme(url.scheme)) {}

  Status run() {
    if (url_.scheme == "file") return file();
    if (special_) {
      // Any run of "/" and "\" may separate a special scheme from its authority.
      while (!rest_.empty() && (rest_.front() == '/' || rest_.front() == '\\')) rest_.remove_prefix(1);
      return authority();
    }
    if (rest_.starts_with("//")) {
      rest_.remove_prefix(2);
      return authority();
    }
    if (rest_.starts_with("/")) {
      rest_.remove_prefix(1);
      path();
    } else {
      opaque_path();
    }
    query_and_fragment();
    return {};
  }

 private:
  bool is_slash(char c) const { return c == '/' || (special_ && c == '\\'); }

  std::size_t authority_end() const {
    const std::size_t end = rest_.find_first_of(special_ ? "/?#\\" : "/?#");
    return end == std::string_view::npos ? rest_.size() : end;
  }

  Status authority() {
    const std::size_t end = authority_end();
    std::string_view host_and_port = rest_.substr(0, end);
    rest_.remove_prefix(end);
    // Only the last "@" ends the userinfo; earlier ones belong to it (and are percent-encoded).
    if (const std::size_t at = host_and_port.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = host_and_port.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      url_.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) url_.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
      host_and_port.remove_prefix(at + 1);
      if (host_and_port.empty()) return fail(kEmptyHost);
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_and_port.size() && colon == std::string_view::npos; ++i) {
      if (host_and_port[i] == '[') in_brackets = true;
      if (host_and_port[i] == ']') in_brackets = false;
      if (host_and_port[i] == ':' && !in_brackets) colon = i;
    }
    const std::string_view host_text = host_and_port.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) return fail(kEmptyHost);
    auto host = parse_host(host_text, special_);
    if (!host) return std::unexpected(host.error());
    url_.host = std::move(*host);
    if (colon != std::string_view::npos) {
      if (auto status = port(host_and_port.substr(colon + 1)); !status) return status;
    }
    path_start();
    query_and_fragment();
    return {};
  }

  Status port(std::string_view text) {
    if (text.empty()) return {};
    std::uint32_t value = 0;
    for (char c : text) {
      if (!is_digit(c)) return fail(kInvalidPort);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return fail(kInvalidPort);
    }
    if (value != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(value);
    return {};
  }

  Status file() {
    url_.host = "";
    const bool one_slash = !rest_.empty() && is_slash(rest_.front());
    const bool two_slashes = one_slash && rest_.size() > 1 && is_slash(rest_[1]);
    if (!two_slashes) {
      // "file:x" and "file:/x" have no authority.
      if (one_slash) rest_.remove_prefix(1);
      path();
    } else {
      rest_.remove_prefix(2);
      const std::size_t end = authority_end();
      const std::string_view host_text = rest_.substr(0, end);
      if (is_windows_drive_letter(host_text)) {
        // "file://C:/x": the drive letter starts the path; there is no host.
        path();
      } else {
        rest_.remove_prefix(end);
        if (!host_text.empty()) {
          auto host = parse_host(host_text, true);
          if (!host) return std::unexpected(host.error());
          url_.host = *host == "localhost" ? std::string() : std::move(*host);
        }
        path_start();
      }
    }
    query_and_fragment();
    return {};
  }

  void path_start() {
    if (special_) {
      if (!rest_.empty() && is_slash(rest_.front())) rest_.remove_prefix(1);
      path();
    } else if (!rest_.empty() && rest_.front() != '?' && rest_.front() != '#') {
      if (rest_.front() == '/') rest_.remove_prefix(1);
      path();
    }
  }

  // Segments up to "?" or "#", with "." and ".." segments resolved.
  void path() {
    std::string segment;
    std::size_t i = 0;
    while (true) {
      const bool at_end = i == rest_.size() || rest_[i] == '?' || rest_[i] == '#';
      const bool slash = !at_end && is_slash(rest_[i]);
      if (at_end || slash) {
        if (is_double_dot(segment)) {
          shorten();
          if (!slash) segments_.emplace_back();
        } else if (is_single_dot(segment)) {
          if (!slash) segments_.emplace_back();
        } else {
          if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
          segments_.push_back(std::move(segment));
        }
        segment.clear();
        if (at_end) break;
      } else {
        append_encoded(segment, rest_[i], EncodeSet::Path);
      }
      ++i;
    }
    rest_.remove_prefix(i);
    for (const std::string& s : segments_) url_.path += "/" + s;
  }

  void shorten() {
    // "file:///C:/.." keeps its drive.
    if (url_.scheme == "file" && segments_.size() == 1 && segments_[0].size() == 2 && is_alpha(segments_[0][0]) &&
        segments_[0][1] == ':') {
      return;
    }
    if (!segments_.empty()) segments_.pop_back();
  }

  void opaque_path() {
    url_.opaque_path = true;
    const std::size_t end = std::min(rest_.find_first_of("?#"), rest_.size());
    url_.path = encoded(rest_.substr(0, end), EncodeSet::C0Control);
    rest_.remove_prefix(end);
  }

  void query_and_fragment() {
    if (rest_.starts_with("?")) {
      const std::size_t end = std::min(rest_.find('#'), rest_.size());
      url_.query = encoded(rest_.substr(1, end - 1), special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
      rest_.remove_prefix(end);
    }
    if (rest_.starts_with("#")) url_.fragment = encoded(rest_.substr(1), EncodeSet::Fragment);
  }

  Url& url_;
  std::string_view rest_;
  bool special_;
  std::vector<std::string> segments_;
};

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

Result<Url> parse_url(std::string_view input) {
  if (!is_valid_utf8(input)) return fail(kNotUtf8);
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return fail(kRelative);
  while (colon < text.size() &&
         (is_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return fail(kRelative);

  Url url;
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  Parser parser(url, std::string_view(text).substr(colon + 1));
  if (auto status = parser.run(); !status) return std::unexpected(status.error());
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without the "/." the first empty segment would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace kelvane
