#pragma once
// The path of the running executable, as the operating system reports it.

#include <filesystem>

#include "platform/error.h"

namespace kelvane {

// Not canonicalised: symbolic links and "." or ".." segments on the way stay as they were.
// macOS: _NSGetExecutablePath. Linux: the path the process was started with (AT_EXECFN), made absolute
// against the current working directory (the starting one, as long as the process has not changed it);
// the resolved /proc/self/exe only when the process carries no such path.
// Errors: the operating system's error.
Result<std::filesystem::path> executable_path();

}  // namespace kelvane
