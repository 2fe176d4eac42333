#pragma once
// Random identifiers for per-user staged rollouts.

#include <string>

namespace kelvane {

// A random version-4 UUID (RFC 4122 variant bits) drawn from libsodium's generator, which the
// operating system's entropy source seeds. Formatted as 36 characters: lower-case hexadecimal in groups
// 8-4-4-4-12 joined by "-". Never fails; callable from any thread.
std::string random_uuid_v4();

}  // namespace kelvane
