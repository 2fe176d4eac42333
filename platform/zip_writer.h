#pragma once
// Writes a new ZIP archive (libzip), entry by entry, either to a file or into memory. Entries are written
// in the order they are added, with the timestamp, host system and external attributes given, so the same
// entries give the same bytes every time. Content added from a file is streamed when the archive is
// finished (the file must stay unchanged until then); content added as bytes is kept in memory.
//
// Errors: libzip's text (with the entry or file name as context). Names are given as UTF-8 text; libzip
// marks non-ASCII names as UTF-8. Threads: one writer per thread.

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/zip_archive.h"

struct zip;

namespace kelvane {

enum class ZipCompression { Stored, Deflate };

struct ZipEntryOptions {
  ZipCompression compression = ZipCompression::Deflate;
  std::uint8_t host_system = 3;           // Unix
  std::uint32_t external_attributes = 0;  // for Unix: the file mode shifted left by 16
  // Entry time; none means 1980-01-01 00:00:00 as written in the entry (libzip stores local time, so
  // this is the same bytes in every time zone).
  std::optional<std::time_t> mtime;
};

class ZipWriter {
 public:
  // An archive that `finish` writes to `path` (through a temporary file beside it, renamed at the end).
  static Result<ZipWriter> create(const std::filesystem::path& path);
  // An archive that `finish_to_memory` returns as bytes.
  static Result<ZipWriter> in_memory();

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();  // an unfinished archive is discarded

  // Adds an entry; `name` must not be in the archive yet. Returns the entry's index.
  Result<std::uint64_t> add_bytes(std::string_view name, std::string content, const ZipEntryOptions& options);
  Result<std::uint64_t> add_file(std::string_view name, const std::filesystem::path& source,
                                 const ZipEntryOptions& options);
  // A copy of entry `index` of `source` under `name`, its compressed data copied as it is (no
  // recompression; the CRC-32 is carried over, not checked). The compression method is the source's,
  // stored entries stay stored; the other options apply. `source` must stay open until the archive is finished.
  Result<std::uint64_t> add_copy(std::string_view name, ZipArchive& source, std::uint64_t index,
                                 const ZipEntryOptions& options);
  // An entry made of the first `length` bytes of the open file `fd`, read when the archive is finished
  // (the descriptor must stay open until then). Without `deflated` the bytes are the content, stored as
  // they are. With it they are raw deflate data of a content of that size and CRC-32, which the caller
  // vouches for, and are copied into the entry untouched. The compression option is ignored.
  struct DeflatedContent {
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
  };
  Result<std::uint64_t> add_from_descriptor(std::string_view name, int fd, std::uint64_t length,
                                            std::optional<DeflatedContent> deflated, const ZipEntryOptions& options);
  // A directory entry; `name` should end with "/".
  Result<std::uint64_t> add_directory(std::string_view name, const ZipEntryOptions& options);

  // Called while `finish` writes, with the fraction done (0.0 to 1.0).
  void set_progress(std::function<void(double)> progress);

  // Writes the archive; the writer is spent afterwards.
  Status finish();
  Result<std::string> finish_to_memory();

 private:
  struct State;
  explicit ZipWriter(std::unique_ptr<State> state);
  Status set_options(std::uint64_t index, const ZipEntryOptions& options);
  std::unique_ptr<State> state_;
};

}  // namespace kelvane
