#pragma once
// Percent-encoding and -decoding with the URL Standard's encode sets. Text is handled as UTF-8 bytes, so
// encoding every byte of a non-ASCII character gives its UTF-8 escape. Pure; any thread.

#include <string>
#include <string_view>

namespace kelvane {

// Each set holds the C0 controls and everything above U+007E, plus:
enum class PercentEncodeSet {
  C0Control,     // nothing else
  Fragment,      // space " < > `
  Query,         // space " # < >
  SpecialQuery,  // the query set and '
  Path,          // the query set and ? ` { }
  Userinfo,      // the path set and / : ; = @ [ \ ] ^ |
};

// 0 to 15 for an ASCII hexadecimal digit, else -1.
int hex_digit_value(char c);

// Appends `c`, as "%XX" (upper-case hexadecimal) when it is in `set`.
void append_percent_encoded(std::string& out, char c, PercentEncodeSet set);
std::string percent_encode(std::string_view text, PercentEncodeSet set);

// Replaces every "%" followed by two hexadecimal digits with that byte; anything else is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace kelvane
