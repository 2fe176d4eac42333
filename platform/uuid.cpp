#include "platform/uuid.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "platform/digest.h"

namespace kelvane {

std::string random_uuid_v4() {
  // Idempotent and thread-safe; it lets libsodium choose its system entropy source before the first
  // draw. Its result adds nothing: randombytes_buf initialises itself on its own if needed.
  if (sodium_init() < 0) {
    // Nothing to do: the draw below initialises its source itself.
  }
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace kelvane
