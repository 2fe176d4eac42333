#pragma once
// Checks the text form of a random (version-4) UUID.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvane::test {

// 8-4-4-4-12 lower-case hexadecimal, version nibble 4, variant bits 10.
inline bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

}  // namespace kelvane::test
