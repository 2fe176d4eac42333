#pragma once
// Exclusive, non-blocking advisory locks on a lock file. Two flavours exist because the files they guard
// are shared with programs that use one or the other:
//  - the POSIX record lock (fcntl) over the whole file. It belongs to the process: a second lock on the
//    same file from this process succeeds, and closing ANY descriptor of that file in this process
//    releases it, so keep one descriptor per lock file per process;
//  - the BSD whole-file lock (flock), which belongs to the open file description.
// Either lock is released when the FileLock is destroyed (its descriptor is closed) or the process ends.
// The lock file itself is never removed, read or written.

#include <filesystem>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace kelvane {

class FileLock {
 public:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Opens `path` for reading and writing, close-on-exec, creating it with mode 0666 (before the umask) when
// it is missing and never truncating it. Interrupted calls are repeated.
// Error: the system error (no path, no context; callers add their own).
Result<UniqueFd> open_lock_file(const std::filesystem::path& path);

// Takes the exclusive POSIX record lock over the whole file without waiting. On failure the descriptor is
// closed and the system error returned (EAGAIN/EACCES when another process holds a conflicting lock).
Result<FileLock> try_record_lock(UniqueFd fd);

// Takes the exclusive BSD whole-file lock without waiting. On failure the descriptor is closed and the
// system error returned (EWOULDBLOCK when another open file description holds it).
Result<FileLock> try_whole_file_lock(UniqueFd fd);

}  // namespace kelvane
