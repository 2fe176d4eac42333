/*
 * Reads byte ranges of a file by offset, retrying after signals and short reads, and keeps one
 * buffer that is refilled from the requested offset only when a range falls outside what it holds.
 * Example: with a 1 MiB capacity, a view at 5 MiB reads 5 to 6 MiB, so later views inside that
 * span cost no system call.
 */
#include "platform/zip_read_window.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvane {

Status read_exactly_at(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) return fail("Unexpected end of ZIP file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

ZipReadWindow::ZipReadWindow(int fd, std::uint64_t file_size, std::size_t capacity)
    : fd_(fd), file_size_(file_size), capacity_(capacity), buffer_(new std::byte[capacity]) {}

Result<std::span<const std::byte>> ZipReadWindow::view(std::uint64_t offset, std::size_t length) {
  // Offset is bounded first, so file_size_ - offset cannot wrap.
  if (length > capacity_ || offset > file_size_ || length > file_size_ - offset) {
    return fail("Unexpected end of ZIP file");
  }
  if (offset < start_ || offset + length > start_ + filled_) {
    // Refill from `offset` onwards, as far as the buffer and the file allow.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, file_size_ - offset));
    // Cleared before reading, so a failed read leaves no old range for a later view to match.
    filled_ = 0;
    if (auto read = read_exactly_at(fd_, offset, std::span(buffer_.get(), want)); !read) {
      return std::unexpected(read.error());
    }
    start_ = offset;
    filled_ = want;
  }
  return std::span<const std::byte>(buffer_.get() + (offset - start_), length);
}

}  // namespace kelvane
