#pragma once
// Whole-file reading and writing for the small files we keep in memory (feeds, records, keys).
// Descriptors are opened close-on-exec and closed before returning. Errors are the operating system's
// (system_error), without the path.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace kelvane {

// The whole content of the file.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Reads from the start of the file until `buffer` is full or the file ends; returns the number of bytes
// read. Reads straight into `buffer` with no copy elsewhere, so a caller holding a secret can wipe every
// place it was stored; a result equal to buffer.size() means the file may hold more.
Result<std::size_t> read_file_into(const std::filesystem::path& path, std::span<unsigned char> buffer);

// Writes all of `data` to `fd`, continuing after short writes and signals.
Status write_all(int fd, std::string_view data);

// The first `max_bytes` bytes of the file, or all of it when it is shorter. Reading stops there, so a
// caller that refuses files above a size passes one byte more than it accepts and looks at the length.
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// The folder `path` names its file in: its parent, or the current folder for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& path);

// A file created under a fresh name in a folder, removed again unless it was renamed into place. The
// name is "<name>.tmp-" and twelve random letters and digits, created with O_CREAT|O_EXCL|O_NOFOLLOW and
// `mode` before the umask, so nothing already there, a planted link included, is ever opened.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::filesystem::path& directory, const std::string& name, mode_t mode);
  // The same beside `destination`: in its folder (the current one for a bare name), named after it.
  static Result<TemporaryFile> create_beside(const std::filesystem::path& destination, mode_t mode);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  Status close();
  // Synchronises the content to stable storage, then closes.
  Status sync_and_close();
  // Renames the (closed or open) file to `destination`; from then on it is no longer removed.
  Status rename_to(const std::filesystem::path& destination);

 private:
  static constexpr std::size_t kRandomLength = 12;
  static constexpr int kAttempts = 16;
  // Names stay well inside the common 255-byte limit; a longer destination name is not repeated in full
  // (cut at a byte, which could split a character, so it is left out instead).
  static constexpr std::size_t kMaxPrefix = 200;

  TemporaryFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  static std::string random_letters();

  std::filesystem::path path_;
  UniqueFd fd_;
  bool owned_ = true;
};

// Replaces `destination` with a file holding `content`, so that a reader (or a crash) sees either the
// old file or the complete new one, and never writes through a symbolic link:
//   1. a temporary file is created beside the destination (same folder, so the rename is atomic) under
//      a fresh name, "<name>.tmp-" and twelve random letters and digits, with O_CREAT|O_EXCL|O_NOFOLLOW
//      and `mode` before the umask; nothing already there, a planted link included, is ever opened;
//   2. `content` is written, synchronised to stable storage and the file closed;
//   3. the temporary file is renamed over `destination` (a link there is replaced, not followed; the
//      destination is never removed first);
//   4. the folder is synchronised so the new name is durable, where that can be done: once the rename
//      has happened the file is in place, and a folder that cannot be opened for the sync (one that is
//      writable but not readable) does not turn that into a failure.
// Returns the first operating-system error of steps 1 to 3 (system_error, no path); the destination is
// then untouched and the temporary file removed.
Status replace_file_atomically(const std::filesystem::path& destination, std::string_view content, mode_t mode);

}  // namespace kelvane
