#pragma once
// Read-only access to a ZIP archive: the entries of its central directory and a streaming reader of one
// entry's decompressed content. ZIP64 archives are read; only stored and deflated entries can be opened
// for reading, and neither encrypted nor multi-disk archives are.
//
// Opening reads the raw records with this code base's own reader (platform/zip_directory.h) and refuses
// a file whose structure another extractor could read differently: names that are not well-formed
// UTF-8 or hold a NUL byte, a second (Unicode Path) name that differs, local headers that disagree with
// the central directory, entries whose data overlap each other or the central directory. Those checks
// cost one pass over the central directory and one over the local headers through large reads: for a
// package of a few hundred large entries nothing measurable, for 100,000 tiny entries about 0.06 s of
// processor time (a sixth of verifying all their content; libzip's own open took about as long), so
// every reader (manifest listing, content verification, the release tool, the installer) gets them.
// Whether the names and links are safe for a package is a separate call, check_package_layout
// (platform/zip_layout.h), which needs the whole name set and reads the links' targets.
//
// Entry names are therefore always exactly the stored bytes, and valid UTF-8. Content is read from the
// file in large blocks and inflated with ISA-L (platform/zip_entry_decoder.h).
//
// Errors: the operating system's error (with the path) when the file cannot be opened, the structural
// errors of zip_directory.h ("Not a zip archive", "Zip archive inconsistent", "Package entries overlap",
// ...), and for a read whose content fails its CRC-32 check the error "Invalid checksum".
//
// Threads: the archive's directory is immutable and shared; one ZipArchive (and the readers it hands
// out) must be used by one thread at a time. `reopen` gives another archive object over the same open
// file and the same directory (no second read), for reading entries on another thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/unique_fd.h"
#include "platform/zip_directory.h"

struct zip;

namespace kelvane {

struct ZipOpenFile;  // the open file and its directory, shared by the archive objects over it
class ZipEntryDecoder;

// Host systems of the "version made by" field that this code base cares about.
inline constexpr std::uint8_t kZipHostMsDos = 0;
inline constexpr std::uint8_t kZipHostUnix = 3;

// Compression methods that can be read.
inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;

// One central-directory entry.
struct ZipEntry {
  std::uint64_t index = 0;                // position in central-directory order, from 0
  std::string name;                       // the stored bytes, valid UTF-8 (see above)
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
  // The CRC-32 is checked when the end is reached: a mismatch fails with "Invalid checksum". Corrupt
  // compressed data fails with "Zlib error: data error".
  Result<std::size_t> read(std::span<std::byte> buffer);

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(std::unique_ptr<ZipEntryDecoder> decoder);
  std::unique_ptr<ZipEntryDecoder> decoder_;
  std::span<const std::byte> pending_;  // decoded bytes not yet handed out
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

  // A second, independent archive object over the same open file and directory (the descriptor is
  // shared, not reopened by path, so a file replaced in the meantime is not picked up).
  Result<ZipArchive> reopen() const;

  // The raw records, and the descriptor to read entries' data from (positioned reads only).
  const ZipDirectory& directory() const;
  int fd() const;

  std::uint64_t entry_count() const;

  // The entry at `index` (0 <= index < entry_count()).
  Result<ZipEntry> entry(std::uint64_t index) const;

  // A reader of the entry's decompressed content. Fails for an index out of range, an encrypted entry,
  // or a compression method other than stored or deflate ("Unsupported compression method N").
  Result<ZipEntryReader> open_entry(std::uint64_t index) const;

  // The whole decompressed content of an entry, refused when its declared size exceeds `max_size`
  // ("ZIP entry too large") or when more bytes than declared come out.
  Result<std::string> read_entry(std::uint64_t index, std::uint64_t max_size) const;

 private:
  // libzip's view of the same file, opened on first use: only ZipWriter needs it, to copy entries'
  // compressed data straight from the archive. get() is null when libzip cannot open the file.
  class LibzipHandle {
   public:
    explicit LibzipHandle(std::shared_ptr<const ZipOpenFile> file) : file_(std::move(file)) {}
    zip* get();

   private:
    struct Closer {
      void operator()(zip* archive) const;
    };
    std::shared_ptr<const ZipOpenFile> file_;
    std::unique_ptr<zip, Closer> archive_;
  };
  friend class ZipWriter;
  explicit ZipArchive(std::shared_ptr<const ZipOpenFile> shared);

  std::shared_ptr<const ZipOpenFile> shared_;
  LibzipHandle archive_;
};

}  // namespace kelvane
