#pragma once
// Semantic versions (Semantic Versioning 2.0.0 grammar, strict) with a total order: major, minor,
// patch, pre-release precedence, then build metadata as the last tie-break. Two versions compare
// equal only when all five parts are equal.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelvane {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, as written
  std::vector<std::string> build;  // build-metadata identifiers, as written

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5". Parsing it gives back this version.
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b);
};

// Parses the whole text strictly: no leading "v", no surrounding whitespace, no leading zeros in
// numeric parts, numbers within 64 bits. The error names what is wrong.
Result<Version> parse_version(std::string_view text);

}  // namespace kelvane
