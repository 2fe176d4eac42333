#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace kelvane {

Status sync_file(int fd) {
#if defined(__APPLE__)
  int rc;
  do {
    rc = ::fcntl(fd, F_FULLFSYNC);
  } while (rc == -1 && errno == EINTR);
  // Some file systems (network and FAT volumes) do not offer the full flush; fsync is the best left there.
  if (rc == -1 && (errno == ENOTSUP || errno == ENOTTY || errno == EINVAL)) {
    do {
      rc = ::fsync(fd);
    } while (rc == -1 && errno == EINTR);
  }
#else
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc == -1 && errno == EINTR);
#endif
  if (rc == -1) return std::unexpected(system_error(errno));
  return {};
}

Status sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  return sync_file(fd.get());
}

}  // namespace kelvane
