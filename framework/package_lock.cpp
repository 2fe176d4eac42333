/*
 * Opens the lock file and makes one attempt at its record lock, adding the failed step as context
 * to any error.
 */
#include "framework/package_lock.h"

namespace kelvane::framework {

Result<FileLock> lock_package_dir(const std::filesystem::path& lock_file) {
  auto fd = open_lock_file(lock_file);
  if (!fd) return std::unexpected(fd.error().context("Failed to open lock file"));
  auto lock = try_record_lock(std::move(*fd));
  if (!lock) return std::unexpected(lock.error().context("Failed to lock file"));
  return lock;
}

}  // namespace kelvane::framework
