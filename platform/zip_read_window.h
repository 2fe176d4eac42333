#pragma once
// Positioned reads of a file through one large buffer. Walking a ZIP file's records, or many small
// entries stored next to each other, costs one system call per buffer rather than one per record.
//
// Errors: the operating system's error of the read, and "Unexpected end of ZIP file" when the file
// ends before the requested range. Threads: one window per thread; windows over the same descriptor
// are independent (reads are positioned, the descriptor's offset is never used).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.h"

namespace kelvane {

class ZipReadWindow {
 public:
  // `capacity` is the buffer size and the largest range `view` can give.
  ZipReadWindow(int fd, std::uint64_t file_size, std::size_t capacity);

  // The bytes [offset, offset + length), length <= capacity. Valid until the next call.
  Result<std::span<const std::byte>> view(std::uint64_t offset, std::size_t length);

  std::size_t capacity() const { return capacity_; }

 private:
  int fd_;
  std::uint64_t file_size_;
  std::size_t capacity_;
  std::unique_ptr<std::byte[]> buffer_;  // not value-initialised: filled only by reads
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Reads exactly buffer.size() bytes at `offset`, continuing after short reads and signals; a file that
// ends first fails with "Unexpected end of ZIP file".
Status read_exactly_at(int fd, std::uint64_t offset, std::span<std::byte> buffer);

}  // namespace kelvane
