#pragma once
// The path of the running executable, as the operating system reports it.

#include <filesystem>

#include "platform/error.h"

namespace kelvane {

// macOS: _NSGetExecutablePath (symbolic links not resolved). Linux: the target of /proc/self/exe.
// Errors: the operating system's error.
Result<std::filesystem::path> executable_path();

}  // namespace kelvane
