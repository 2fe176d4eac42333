// Semantic-version parser: any text either fails or gives a version whose canonical text parses back to
// the same version and compares equal to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = kelvane::parse_version(text);
  if (!version) return 0;
  auto again = kelvane::parse_version(version->to_string());
  if (!again || *again != *version || (*again <=> *version) != 0) std::abort();
  // Canonical text is the input itself: the grammar has one spelling per version.
  if (version->to_string() != text) std::abort();
  return 0;
}
