#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding): OpenSSL's codec, behind checks of our own that make
// decoding strict. (libsodium's strict decoder runs in constant time, over ten times slower, which a
// feed's public payload of hundreds of kilobytes does not need.)

#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

// The padded standard Base64 text of `bytes`.
std::string base64_encode(std::string_view bytes);

// Decodes `text` strictly: standard alphabet only, padding present wherever the length needs it, no
// whitespace or any other byte, the unused low bits of the last character zero, and every byte of the
// input consumed. The empty text decodes to no bytes. Fails with "invalid Base64 encoding".
Result<std::string> base64_decode(std::string_view text);

}  // namespace kelvane
