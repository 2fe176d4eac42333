#pragma once
// The raw records of a ZIP file, read by this code itself rather than through libzip, so that every
// check sees the bytes another extractor would use: the central directory (ZIP64 included) and each
// entry's local header, and the data descriptor where an entry has one.
//
// Reading the directory also checks the file's structure; a file that passes has these properties:
//   - every name is its stored bytes, well-formed UTF-8 (no overlong forms, surrogates or code points
//     beyond U+10FFFF: "Package entry name is not valid UTF-8") without a NUL byte ("Unsafe package
//     entry"); a Unicode Path extra field (0x7075), which some extractors use in place of the stored
//     name, may only repeat that name ("Unsafe package entry" when either name is unsafe by itself,
//     "Package entry has a second name that differs from its stored name" otherwise);
//   - each local header repeats its central-directory record: the name ("Unsafe package entry" when
//     either name is unsafe, "Package entry name differs between local header and central
//     directory" otherwise), the compression method and the encryption and data-descriptor flags
//     ("Package entry <field> differs between local header and central directory"), the CRC-32 and
//     the sizes ("Package entry size mismatch" for a size). With a data descriptor, the descriptor is
//     compared instead of the local header's fields;
//   - no two entries' local ranges (header, data, descriptor) overlap ("Package entries overlap"), and
//     none reaches into the central directory ("Package entry overlaps the central directory"), so no
//     byte of the file is the content of two entries (the shared-stream zip bomb).
// Names are compared as bytes only here; which names are safe for a package is zip_layout.h's rule.
//
// Other errors: "Not a zip archive" (no end-of-central-directory record), "Multi-disk zip archives not
// supported", "Zip archive inconsistent" (counts, sizes or offsets that do not fit the file, malformed
// records or extra fields), "Package entry has no local header", the operating system's read error.
//
// Cost: one pass over the central directory and one over the local headers in file order, both
// through large buffered reads, before any entry's content is read. Memory: 56 bytes per entry plus its
// name. The result is immutable and may be shared between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelvane {

inline constexpr std::uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kZipFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kZipFlagStrongEncryption = 0x0040;

struct ZipRawEntry {
  std::uint64_t size = 0;             // uncompressed size (ZIP64 value where present)
  std::uint64_t compressed_size = 0;  // size of the data between local header and descriptor
  std::uint64_t local_header_offset = 0;
  std::uint64_t data_offset = 0;  // first byte of the (compressed) data
  std::uint32_t name_offset = 0;  // into the directory's name bytes
  std::uint16_t name_length = 0;
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;

  std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
  bool encrypted() const { return (flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) != 0; }
};

class ZipDirectory {
 public:
  // Entries in central-directory order.
  const std::vector<ZipRawEntry>& entries() const { return entries_; }
  std::string_view name(const ZipRawEntry& entry) const {
    return std::string_view(names_).substr(entry.name_offset, entry.name_length);
  }
  std::uint64_t file_size() const { return file_size_; }
  // Where the central directory starts; every entry's data lies before it.
  std::uint64_t directory_offset() const { return directory_offset_; }

 private:
  friend Result<ZipDirectory> read_zip_directory(int fd, std::uint64_t file_size);
  std::vector<ZipRawEntry> entries_;
  std::string names_;
  std::uint64_t file_size_ = 0;
  std::uint64_t directory_offset_ = 0;
};

// Reads and checks the records of the ZIP file open as `fd`, `file_size` bytes long (see above).
Result<ZipDirectory> read_zip_directory(int fd, std::uint64_t file_size);

}  // namespace kelvane
