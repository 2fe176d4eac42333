#pragma once
// The public web root certificates the update client trusts, compiled into the program when it is built
// (the Mozilla root set of Debian's ca-certificates package, see cmake/EmbeddedRoots.cmake).

#include <string_view>

namespace kelvane {

// Concatenated PEM certificates; static storage, any thread.
std::string_view builtin_web_roots_pem();

}  // namespace kelvane
