/*
 * Parses and orders semantic versions. parse_version splits the text at the first '+' into
 * core-plus-pre-release and build, then splits the core at the first '-', then into exactly three
 * dot-separated numbers. parse_number and parse_identifiers check each piece, and wrap folds any
 * error into one message quoting the whole input. operator<=> compares the numeric core, then the
 * pre-release identifiers through compare_pre_identifier, then the build lists as a tie-break;
 * operator== is defined from it. to_string joins the parts back with '.', '-' and '+'.
 */
#include "platform/semver.h"

#include <algorithm>
#include <charconv>

namespace kelvane {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Checks run in order: empty, non-digit, leading zero, overflow. So '01' reports the leading zero,
// and '0' alone passes. After the digit check only overflow can fail from_chars, e.g.
// '18446744073709551616'.
Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail(std::string(what) + " version number is empty");
  if (!all_digits(part)) return fail(std::string(what) + " version number " + quoted(part) + " is not a number");
  if (part.size() > 1 && part.front() == '0')
    return fail(std::string(what) + " version number " + quoted(part) + " has a leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size())
    return fail(std::string(what) + " version number " + quoted(part) + " does not fit in 64 bits");
  return value;
}

// Splits a dot-separated identifier list; `numeric_rule` rejects leading zeros in all-digit identifiers
// (pre-release identifiers follow it, build identifiers do not).
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail(std::string(what) + " identifier is empty");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return fail(std::string(what) + " identifier " + quoted(id) + " contains a character other than [0-9A-Za-z-]");
    if (numeric_rule && id.size() > 1 && id.front() == '0' && all_digits(id))
      return fail(std::string(what) + " identifier " + quoted(id) + " has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Pre-release identifier precedence: numeric identifiers compare numerically and sort before
// alphanumeric ones, which compare byte-wise. Numeric identifiers have no leading zeros, so a longer
// digit string is the larger number, without any width limit.
std::strong_ordering compare_pre_identifier(const std::string& a, const std::string& b) {
  // Examples: '9' < '10' by length; '10' < 'a' because numeric sorts first; 'alpha' < 'beta'
  // byte-wise.
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) {
    // The length shortcut is correct only for digit strings without leading zeros, which
    // parse_identifiers guarantees for parsed versions.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

// An empty pre or build list leaves out its '-' or '+'. Parsed versions never hold empty
// identifiers, so the text reparses to the same lists.
std::string Version::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without pre-release identifiers ranks above any pre-release of the same core.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Example: 1.0.0-alpha < 1.0.0-alpha.1, because the shared identifier ties and the shorter list
  // ranks lower. 1.0.0-alpha.1 < 1.0.0-alpha.beta, because 1 is numeric.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    if (auto c = compare_pre_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  if (auto c = a.pre.size() <=> b.pre.size(); c != 0) return c;
  // Build metadata has no precedence of its own; it only breaks ties so that the order is total and
  // agrees with equality.
  return a.build <=> b.build;
}

// Because equality follows the ordering, versions that differ only in build metadata are unequal.
bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

Result<Version> parse_version(std::string_view text) {
  // Every failure leaves through wrap, e.g. "Invalid semantic version '1.2': expected exactly
  // three version numbers (major.minor.patch)".
  auto wrap = [&](const Error& e) {
    return std::unexpected(Error("Invalid semantic version " + quoted(text) + ": " + e.render()));
  };
  if (text.empty()) return wrap(Error("the text is empty"));

  std::string_view rest = text;
  std::string_view build_text;
  bool has_build = false;
  // Splitting at '+' first keeps a '-' inside build metadata, as in '1.2.3+build-5', from being
  // read as a pre-release start. A trailing '+' leaves build_text empty, which parse_identifiers
  // rejects.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  std::string_view pre_text;
  bool has_pre = false;
  // The first '-' ends the core; later dashes belong to the identifiers, as in '1.2.3-rc-1' with
  // pre ['rc-1'].
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  std::string_view parts[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = rest.find('.', start);
    if (count == 3) return wrap(Error("expected exactly three version numbers (major.minor.patch)"));
    parts[count++] = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return wrap(Error("expected exactly three version numbers (major.minor.patch)"));

  Version v;
  // These names feed the error texts, e.g. '1.2.' reports "patch version number is empty".
  static constexpr std::string_view kNames[3] = {"major", "minor", "patch"};
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], kNames[i]);
    if (!n) return wrap(n.error());
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, "pre-release", true);
    if (!ids) return wrap(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, "build metadata", false);
    if (!ids) return wrap(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

}  // namespace kelvane
