#pragma once
// Decodes the content of ZIP entries, one entry at a time, straight from the file: the compressed bytes
// come through large positioned reads, deflate data is inflated with ISA-L, and the CRC-32 (ISA-L) is
// compared with the recorded one once the content has ended. One decoder keeps its buffers and inflate
// state from entry to entry, so many small entries cost no allocation and, when they lie next to each
// other in the file, about one read per megabyte.
//
// Errors: "Unsupported compression method N", "Encrypted ZIP entries are not supported", "Zip archive
// inconsistent" (a stored entry with data whose two sizes differ), "Zlib error: data error" (corrupt deflate
// data), "Invalid checksum" (content that fails its CRC-32), the operating system's read error. A
// deflate stream cut short simply ends the content; the CRC-32 and the caller's size check then decide.
// Content longer than declared is delivered in full (the caller counts it). An entry with no data
// bytes at all reads as empty content without a CRC-32 check.
//
// Threads: one decoder per thread; decoders over the same descriptor are independent.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/error.h"
#include "platform/zip_directory.h"
#include "platform/zip_read_window.h"

struct inflate_state;

namespace kelvane {

// Whether content of this compression method can be decoded: stored or deflated, not encrypted.
// Errors as above.
Status check_readable_method(std::uint16_t method, bool encrypted);

class ZipEntryDecoder {
 public:
  ZipEntryDecoder(int fd, std::uint64_t file_size);
  ZipEntryDecoder(ZipEntryDecoder&&) noexcept;
  ZipEntryDecoder& operator=(ZipEntryDecoder&&) noexcept;
  ~ZipEntryDecoder();

  // Starts decoding `entry` (of the directory read from the same file), abandoning any entry before it.
  Status start(const ZipRawEntry& entry);

  // The next block of content, at most block_capacity() bytes; empty at the end (after the CRC-32 has
  // been checked). The block stays valid until the next call.
  Result<std::span<const std::byte>> next();

  static constexpr std::size_t block_capacity() { return kBlockSize; }

 private:
  static constexpr std::size_t kBlockSize = 256 * 1024;
  static constexpr std::size_t kInputWindow = 1 << 20;

  Result<std::span<const std::byte>> next_stored();
  Result<std::span<const std::byte>> next_deflated();
  Result<std::span<const std::byte>> finish();

  struct InflateFree {
    void operator()(inflate_state* state) const;
  };

  ZipReadWindow input_;
  std::unique_ptr<inflate_state, InflateFree> inflate_;
  std::unique_ptr<std::byte[]> output_;
  bool deflated_ = false;
  bool ended_ = false;
  std::uint64_t position_ = 0;   // next compressed byte to read
  std::uint64_t remaining_ = 0;  // compressed bytes not yet read
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace kelvane
