#pragma once
// Read-only access to a ZIP archive (libzip): the entries of its central directory and a streaming reader
// of one entry's decompressed content. ZIP64 archives are read; only stored and deflated entries can be
// opened for reading, and neither encrypted nor multi-disk archives are.
//
// Entry names are the text libzip reports by default: names flagged as UTF-8, or that already are valid
// UTF-8, come as stored; any other name is converted from code page 437 to UTF-8. A name is therefore
// always UTF-8, and plain ASCII names are exactly their stored bytes. libzip itself replaces a NUL byte
// inside a stored name with a space, so no name reaches the caller with a NUL in it.
//
// Errors: the operating system's error (with the path) when the file cannot be opened, libzip's own text
// for a damaged or unsupported archive ("Not a zip archive", "Zip archive inconsistent", ...), and for a
// read whose content fails its CRC-32 check the error "Invalid checksum".
//
// Threads: one ZipArchive (and the readers it hands out) must be used by one thread at a time. `reopen`
// gives an independent archive object over the same open file, for reading entries on another thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/unique_fd.h"

struct zip;
struct zip_file;

namespace kelvane {

struct ZipOpenFile;  // the open file shared by the archive objects over it

// Host systems of the "version made by" field that this code base cares about.
inline constexpr std::uint8_t kZipHostMsDos = 0;
inline constexpr std::uint8_t kZipHostUnix = 3;

// Compression methods that can be read.
inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;

// One central-directory entry.
struct ZipEntry {
  std::uint64_t index = 0;                // position in central-directory order, from 0
  std::string name;                       // UTF-8 text (see above)
  std::uint64_t size = 0;                 // declared uncompressed size
  std::uint64_t compressed_size = 0;      // declared compressed size
  std::uint32_t external_attributes = 0;  // the 32-bit external file attributes
  std::uint8_t host_system = 0;           // high byte of "version made by"
  std::uint16_t compression_method = 0;
  bool encrypted = false;

  // A name that is not empty and ends with "/" (or a backslash, as some tools write).
  bool is_directory() const;
};

// Whether open_entry can read the entry: stored or deflated, not encrypted. Errors as open_entry's.
Status check_entry_readable(const ZipEntry& entry);

// Streams one entry's decompressed content. Must not outlive the ZipArchive that opened it.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Reads up to buffer.size() bytes into buffer; returns the number read, 0 at the end of the content.
  // The CRC-32 is checked when the end is reached: a mismatch fails with "Invalid checksum". Corrupt or
  // truncated compressed data fails with libzip's text.
  Result<std::size_t> read(std::span<std::byte> buffer);

 private:
  friend class ZipArchive;
  struct FileCloser {
    void operator()(zip_file* file) const;
  };
  explicit ZipEntryReader(zip_file* file);
  std::unique_ptr<zip_file, FileCloser> file_;
};

class ZipArchive {
 public:
  // Opens the file read-only (close-on-exec) and reads its central directory.
  static Result<ZipArchive> open(const std::filesystem::path& path);
  // Takes ownership of an open, readable descriptor (which should be close-on-exec). The descriptor's
  // file offset is never used: reads are positioned, so several archives may share one descriptor.
  static Result<ZipArchive> open(UniqueFd fd);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // A second, independent archive object over the same open file (the descriptor is shared, not
  // reopened by path, so a file replaced in the meantime is not picked up).
  Result<ZipArchive> reopen() const;

  std::uint64_t entry_count() const;

  // The entry at `index` (0 <= index < entry_count()).
  Result<ZipEntry> entry(std::uint64_t index) const;

  // A reader of the entry's decompressed content. Fails for an index out of range, an encrypted entry,
  // or a compression method other than stored or deflate ("Unsupported compression method N").
  Result<ZipEntryReader> open_entry(std::uint64_t index);

  // The whole decompressed content of an entry, refused when its declared size exceeds `max_size`
  // ("ZIP entry too large") or when more bytes than declared come out.
  Result<std::string> read_entry(std::uint64_t index, std::uint64_t max_size);

 private:
  struct ArchiveCloser {
    void operator()(zip* archive) const;
  };
  friend class ZipWriter;  // copies entries' compressed data straight from the archive
  static Result<ZipArchive> open_shared(std::shared_ptr<ZipOpenFile> shared);
  ZipArchive(std::shared_ptr<ZipOpenFile> shared, zip* archive);

  std::shared_ptr<ZipOpenFile> shared_;
  std::unique_ptr<zip, ArchiveCloser> archive_;
};

}  // namespace kelvane
