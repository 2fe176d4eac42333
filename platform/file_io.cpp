#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace kelvane
