/*
 * Asks statvfs for a directory's available blocks, repeating interrupted calls, and multiplies the
 * block count by the fragment size.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace kelvane {

Result<std::uint64_t> free_space(const std::filesystem::path& dir) {
  struct statvfs figures {};
  int rc = 0;
  do {
    rc = ::statvfs(dir.c_str(), &figures);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(system_error(errno));
  const auto blocks = static_cast<std::uint64_t>(figures.f_bavail);
  const auto fragment = static_cast<std::uint64_t>(figures.f_frsize);
  // 2^60 blocks of 32 bytes would pass 2^64, so the maximum is returned instead of a wrapped
  // product; a zero fragment size gives 0.
  if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return blocks * fragment;
}

}  // namespace kelvane
