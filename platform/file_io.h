#pragma once
// Whole-file reading for the small files we keep in memory (feeds, records, keys). Descriptors are
// opened close-on-exec and closed before returning. Errors are the operating system's (system_error),
// without the path.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "platform/error.h"

namespace kelvane {

// The whole content of the file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads from the start of the file until `buffer` is full or the file ends; returns the number of bytes
// read. Reads straight into `buffer` with no copy elsewhere, so a caller holding a secret can wipe every
// place it was stored; a result equal to buffer.size() means the file may hold more.
Result<std::size_t> read_file_into(const std::filesystem::path& path, std::span<unsigned char> buffer);

}  // namespace kelvane
