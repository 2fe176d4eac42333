#pragma once
// The development signing seed of this build: the raw 32-byte seed whose public key the build embeds
// when no deployer configuration is given (see cmake/EmbeddedConfig.cmake). Tests sign feeds with it.

#include <filesystem>
#include <optional>
#include <string_view>

#ifndef KELVANE_DEV_SEED_FILE
#error "KELVANE_DEV_SEED_FILE is defined for test programs by tests/CMakeLists.txt"
#endif

namespace kelvane::test {

// The seed file, or nothing when the build embeds a deployer's configuration (whose seed the tests do
// not have). Tests that need to sign should GTEST_SKIP() in that case.
inline std::optional<std::filesystem::path> dev_seed_file() {
  constexpr std::string_view path = KELVANE_DEV_SEED_FILE;
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

}  // namespace kelvane::test
