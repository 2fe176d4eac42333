#pragma once
// Working space for large entry contents that must not sit in the heap: a temporary file that has no
// name from the moment it is made (nothing is left behind, whatever happens), and a memory map of it.
//
// Errors: the operating system's, with the folder or the file's purpose as context.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_fd.h"
#include "platform/zip_archive.h"

namespace kelvane::release {

class ScratchFile {
 public:
  // An empty, unnamed read-write file in `folder` (close-on-exec).
  static Result<ScratchFile> create(const std::filesystem::path& folder);

  int fd() const { return fd_.get(); }
  // Bytes appended through `append`.
  std::uint64_t size() const { return size_; }
  Status append(std::span<const std::byte> bytes);
  // Sets the size to `size` bytes (zeros where it grows), for a map that is written in place.
  Status resize(std::uint64_t size);

 private:
  explicit ScratchFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// A shared map of a whole file; unmapped on destruction. Pages already used can be given back with
// `release_pages`: the data stays in the file and is paged in again if touched.
class MappedFile {
 public:
  static Result<MappedFile> map(int fd, std::uint64_t size, bool writable);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<std::byte> bytes() const { return {data_, size_}; }
  // Drops the pages wholly inside [begin, end) from this process's resident memory. The map is not
  // changed: this is advice to the kernel.
  void release_pages(std::size_t begin, std::size_t end) const;

 private:
  MappedFile(std::byte* data, std::size_t size) : data_(data), size_(size) {}
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Streams the decompressed content of entry `index` into a new scratch file in `folder`, checking its
// length against the declared size ("Package entry size mismatch") and its CRC-32 (the reader's
// "Invalid checksum").
Result<ScratchFile> extract_entry(ZipArchive& archive, std::uint64_t index, std::uint64_t declared_size,
                                  const std::filesystem::path& folder);

}  // namespace kelvane::release
