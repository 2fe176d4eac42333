#pragma once
// How many bytes an unprivileged user may still write on the file system holding a directory.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "platform/error.h"

namespace kelvane {

// The figure for `dir`: blocks available to non-privileged users times the fragment size (statvfs
// f_bavail x f_frsize), saturating rather than wrapping. Error: the system error (no path).
Result<std::uint64_t> free_space(const std::filesystem::path& dir);

// Where a caller gets the figure from; `free_space` in the program, a fixed figure in tests.
using FreeSpaceProbe = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

}  // namespace kelvane
