#pragma once
// Whole-file reading and writing for the small files we keep in memory (feeds, records, keys).
// Descriptors are opened close-on-exec and closed before returning. Errors are the operating system's
// (system_error), without the path.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/error.h"

namespace kelvane {

// The whole content of the file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads from the start of the file until `buffer` is full or the file ends; returns the number of bytes
// read. Reads straight into `buffer` with no copy elsewhere, so a caller holding a secret can wipe every
// place it was stored; a result equal to buffer.size() means the file may hold more.
Result<std::size_t> read_file_into(const std::filesystem::path& path, std::span<unsigned char> buffer);

// Writes all of `data` to `fd`, continuing after short writes and signals.
Status write_all(int fd, std::string_view data);

// Replaces `destination` with a file holding `content`, so that a reader (or a crash) sees either the
// old file or the complete new one: `content` goes into `temporary` (created or truncated with `mode`
// before the umask), which is synchronised to stable storage, closed, renamed over `destination`, and
// the directory is synchronised so the new name is durable. The destination is never removed first.
// On a failure before the rename the destination is untouched; `temporary` may remain.
Status replace_file_atomically(const std::filesystem::path& destination, const std::filesystem::path& temporary,
                               std::string_view content, mode_t mode);

}  // namespace kelvane
