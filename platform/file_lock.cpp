/*
 * Opens a lock file and takes an exclusive lock on it without waiting, repeating calls a signal
 * interrupts. Both try functions take the descriptor by value: on failure it is closed, and on
 * success FileLock keeps it open while the lock lasts.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kelvane {

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_error(errno));
  return UniqueFd(fd);
}

Result<FileLock> try_record_lock(UniqueFd fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0;  // to the end of the file, however long it grows
  int rc = -1;
  do {
    // F_SETLK returns at once with an error instead of waiting for a conflicting lock.
    rc = ::fcntl(fd.get(), F_SETLK, &whole);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(system_error(errno));
  return FileLock(std::move(fd));
}

Result<FileLock> try_whole_file_lock(UniqueFd fd) {
  int rc = -1;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(system_error(errno));
  return FileLock(std::move(fd));
}

}  // namespace kelvane
