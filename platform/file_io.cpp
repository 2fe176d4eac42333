#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_sync.h"
#include "platform/unique_fd.h"

namespace kelvane {
namespace {

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  return fd;
}

// One read() that survives signals; returns the count, 0 at the end of the file.
Result<std::size_t> read_some(int fd, unsigned char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  struct stat info {};
  if (::fstat(fd->get(), &info) == 0 && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    const std::size_t used = content.size();
    content.resize(used + kChunk);
    auto n = read_some(fd->get(), reinterpret_cast<unsigned char*>(content.data() + used), kChunk);
    if (!n) return std::unexpected(n.error());
    content.resize(used + *n);
    if (*n == 0) return content;
  }
}

Result<std::size_t> read_file_into(const std::filesystem::path& path, std::span<unsigned char> buffer) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read_some(fd->get(), buffer.data() + filled, buffer.size() - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status replace_file_atomically(const std::filesystem::path& destination, const std::filesystem::path& temporary,
                               std::string_view content, mode_t mode) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(system_error(errno));
  if (auto status = write_all(fd.get(), content); !status) return status;
  if (auto status = sync_file(fd.get()); !status) return status;
  // A close error can be the first report of a failed write-back; it is not retried, because after
  // EINTR the descriptor is already gone.
  if (::close(fd.release()) != 0) return std::unexpected(system_error(errno));

  // rename() replaces the destination atomically; removing it first would open a window with no file.
  if (::rename(temporary.c_str(), destination.c_str()) != 0) return std::unexpected(system_error(errno));
  const std::filesystem::path directory = destination.parent_path();
  return sync_directory(directory.empty() ? std::filesystem::path(".") : directory);
}

}  // namespace kelvane
