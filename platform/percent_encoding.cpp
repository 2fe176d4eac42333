/*
 * Percent-encodes and decodes text byte by byte. Every byte outside printable ASCII is encoded,
 * and the chosen set adds the printable characters that must also be encoded, with larger sets
 * built on smaller ones. Decoding turns each valid escape back into its byte and keeps everything
 * else as written.
 */
#include "platform/percent_encoding.h"

#include <cstddef>

namespace kelvane {

// Returns -1 for any non-hexadecimal character, so one call both checks and converts a digit.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool in_query_set(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

bool needs_encoding(unsigned char c, PercentEncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case PercentEncodeSet::C0Control: return false;
    case PercentEncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::Query: return in_query_set(c);
    case PercentEncodeSet::SpecialQuery: return in_query_set(c) || c == '\'';
    case PercentEncodeSet::Path: return in_path_set(c);
    case PercentEncodeSet::Userinfo:
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|';
  }
  return true;
}

}  // namespace

void append_percent_encoded(std::string& out, char c, PercentEncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (!needs_encoding(byte, set)) {
    out += c;
    return;
  }
  // Upper-case digits: byte 0xE9 has high nibble 14 and low nibble 9, giving "%E9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_percent_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hexadecimal digits after it, such as "%4" at the end or "%zz", is copied
    // unchanged rather than refused.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace kelvane
