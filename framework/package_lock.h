#pragma once
// The package-directory lock: keeps two downloads (in different processes) out of one package directory.

#include <filesystem>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace kelvane::framework {

// One attempt at the exclusive POSIX record lock on `lock_file` (".tarnwick_lock" in the package
// directory), created with mode 0666 if missing; never waits. The lock lasts as long as the returned
// FileLock. Errors (I/O errors): "Failed to open lock file: {system text}" when the file cannot be opened
// or created, "Failed to lock file: {system text}" when the lock is held elsewhere or cannot be taken.
// Retrying is the caller's business.
Result<FileLock> lock_package_dir(const std::filesystem::path& lock_file);

}  // namespace kelvane::framework
