#pragma once
// Compact JSON output for the records we write by hand, so their member order is the format's own.

#include <string>
#include <string_view>

namespace kelvane::json {

// `text` as a JSON string literal, quotation marks included: quotation mark and backslash escaped with
// a backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b, \t, \n, \f, \r; other characters below
// U+0020 as \u00 and two lower-case hexadecimal digits; everything else, non-ASCII included, as raw
// UTF-8. Bytes that are not UTF-8 become U+FFFD.
std::string quote(std::string_view text);

}  // namespace kelvane::json
