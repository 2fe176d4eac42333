#pragma once
// Pushing file data and directory entries to stable storage before a rename or a report of success.
// On macOS fsync only reaches the drive's cache, so the full-flush file control is used there; on
// Linux fsync already asks the device to flush. Interrupted calls are repeated. Errors are the
// operating system's (system_error), without the path.

#include <filesystem>

#include "platform/error.h"

namespace kelvane {

// Makes the data and metadata of the open file `fd` durable.
Status sync_file(int fd);

// Makes the entries of `directory` (a created, removed or renamed name) durable.
Status sync_directory(const std::filesystem::path& directory);

}  // namespace kelvane
