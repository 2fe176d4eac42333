/*
 * Parses absolute URLs into a Url and writes them back with href. parse_url checks UTF-8, trims C0
 * controls and spaces at both ends, removes tabs and newlines, and reads the scheme. Parser then
 * consumes the rest through rest_, taking the file, special-authority, '//'-authority, path or
 * opaque-path route. Each route that succeeds ends in query_and_fragment. Path segments collect in
 * segments_ and are joined into url_.path when path() finishes. Hosts go to parse_url_host, and
 * each component is percent-encoded with the set for its position.
 */
#include "platform/url.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/percent_encoding.h"
#include "platform/url_host.h"
#include "platform/utf8.h"

namespace kelvane {
namespace {

constexpr char kRelative[] = "relative URL without a base";
constexpr char kEmptyHost[] = "empty host";
constexpr char kInvalidPort[] = "invalid port number";
constexpr char kNotUtf8[] = "URL is not valid UTF-8";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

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

// Both 'C:' and 'c|' count; the '|' form is rewritten to ':' when it starts a file path.
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// Percent-encoded dots count, in either case: '%2E' is a single dot and '.%2e' is a double dot.
bool is_single_dot(std::string_view segment) { return segment == "." || equals_ignoring_case(segment, "%2e"); }

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") || equals_ignoring_case(segment, "%2e.") ||
         equals_ignoring_case(segment, "%2e%2e");
}

// ---- the parser ----

class Parser {
 public:
  // special_ is fixed from the scheme here and decides everywhere whether '\' acts as a slash.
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
    // A non-special URL with one '/' gets a path but no host; with neither '/' nor '//', as in
    // 'mailto:x', it gets an opaque path.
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
      // The first ':' splits username from password, so later colons stay in the password and are
      // encoded. Example: 'a:b:c@h' gives username 'a' and password 'b%3Ac'. Without a colon the
      // password is left untouched.
      const std::size_t colon = userinfo.find(':');
      url_.username = percent_encode(userinfo.substr(0, colon), PercentEncodeSet::Userinfo);
      if (colon != std::string_view::npos)
        url_.password = percent_encode(userinfo.substr(colon + 1), PercentEncodeSet::Userinfo);
      host_and_port.remove_prefix(at + 1);
      // 'user@' with nothing after it fails here instead of going on to parse an empty host.
      if (host_and_port.empty()) return fail(kEmptyHost);
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // A ':' inside square brackets belongs to an IPv6 literal, so '[::1]:8080' splits at the colon
    // after ']'.
    for (std::size_t i = 0; i < host_and_port.size() && colon == std::string_view::npos; ++i) {
      if (host_and_port[i] == '[') in_brackets = true;
      if (host_and_port[i] == ']') in_brackets = false;
      if (host_and_port[i] == ':' && !in_brackets) colon = i;
    }
    const std::string_view host_text = host_and_port.substr(0, colon);
    if (host_text.empty() && (special_ || colon != std::string_view::npos)) return fail(kEmptyHost);
    auto host = parse_url_host(host_text, special_);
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
          auto host = parse_url_host(host_text, true);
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
          // Only the first segment of a file path can be a drive letter; 'C|' becomes 'C:'.
          if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
          segments_.push_back(std::move(segment));
        }
        segment.clear();
        if (at_end) break;
      } else {
        // Bytes are encoded one by one, so a non-ASCII character becomes its UTF-8 escapes. '%' is
        // not in the path set, so an escape such as '%20' is kept as written.
        append_percent_encoded(segment, rest_[i], PercentEncodeSet::Path);
      }
      ++i;
    }
    rest_.remove_prefix(i);
    // Each route calls path() at most once, and url_.path starts empty, so appending gives the
    // whole path.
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
    // Only C0 controls and bytes above 0x7E are encoded, so an inner space, as in 'mailto:a b', is
    // kept.
    url_.path = percent_encode(rest_.substr(0, end), PercentEncodeSet::C0Control);
    rest_.remove_prefix(end);
  }

  void query_and_fragment() {
    if (rest_.starts_with("?")) {
      // The query runs to the first '#'. Everything after it, further '#' included, is the
      // fragment. Special schemes also encode "'" in the query.
      const std::size_t end = std::min(rest_.find('#'), rest_.size());
      url_.query =
          percent_encode(rest_.substr(1, end - 1), special_ ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query);
      rest_.remove_prefix(end);
    }
    if (rest_.starts_with("#")) url_.fragment = percent_encode(rest_.substr(1), PercentEncodeSet::Fragment);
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

// Schemes without a default, file included, return nullopt, so port() keeps any number given for
// them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> parse_url(std::string_view input) {
  if (!is_valid_utf8(input)) return fail(kNotUtf8);
  // Bytes up to 0x20 are stripped only at the ends. Inside, only tab, LF and CR are removed, so a
  // newline within 'http' still reads as 'http'.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  std::size_t colon = 0;
  // The scheme must start with a letter and end at ':'. '//h/x', '1a:b' and 'abc' all fail as
  // relative.
  if (text.empty() || !is_alpha(text[0])) return fail(kRelative);
  while (colon < text.size() &&
         (is_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return fail(kRelative);

  Url url;
  // The scheme is lowercased before the Parser reads it, so 'HTTP:' is treated as special.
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
