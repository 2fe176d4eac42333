#pragma once
// UTF-8 checks for text that comes from files and the operating system.

#include <string>
#include <string_view>

namespace kelvane {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal ill-formed
// subpart (the Unicode "substitution of maximal subparts" practice). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvane
