#pragma once
// The content tree digest of a package: one SHA-256 over a record per file entry (name length, name,
// size, mode, SHA-256 of the content), the records in ascending byte order of the names. The updater
// checks packages against it and the release tool publishes it, so both go through this one
// implementation.
//
// Computing it reads the archive in two passes, after the structural checks of opening it
// (platform/zip_archive.h). The first is the package layout check (platform/zip_layout.h): every entry
// in central-directory order for unreadable entries (compression other than stored or deflate,
// encryption), unsafe names ("Unsafe package entry") and repeated names ("Duplicate package entry"),
// then the symbolic links, before any other content is read. The second streams each file entry's
// content (but for entries whose digest the caller knows, see ContentTreeOptions) in name order through the ZIP
// decoder's blocks, which may also go to the caller (see ContentTreeOptions::content_sink) (ISA-L inflate and CRC-32,
// OpenSSL SHA-256); the reader's errors ("Invalid checksum", corrupt deflate data) end it, and so does a content length
// other than the declared size ("Package entry size mismatch"). Directory entries are checked but not hashed.
//
// With several threads, entries are hashed in parallel and combined in name order; the digest and the
// first failure (in name order) are exactly those of one thread. Memory: the raw directory (about 60
// bytes per entry plus its name), 36 bytes per entry for the digests, and per thread about 1.5 MiB of
// buffers; the listed entries only when asked for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/zip_archive.h"
#include "platform/zip_layout.h"  // is_unsafe_entry_name, the name rule applied here

namespace kelvane {

// The mode an entry contributes, from its external attributes and host system: 0 for attributes 0;
// the high 16 bits when the attributes exceed 65535; for MS-DOS, 0x41FD for a directory (0x416D when
// read-only), 0x81B4 for a file (0x8124 when read-only); 0 otherwise.
std::uint32_t entry_mode(std::uint32_t external_attributes, std::uint8_t host_system);

struct ContentEntry {
  std::string name;
  std::uint64_t index = 0;  // central-directory position
  bool is_directory = false;
  std::uint64_t size = 0;  // bytes of decompressed content (0 for directories)
  std::uint32_t mode = 0;
  std::string content_digest;  // raw SHA-256 of the content (empty for directories)
};

struct ContentTree {
  std::string digest;                 // 64 lower-case hexadecimal characters
  std::vector<ContentEntry> entries;  // every entry, directories included, ascending by name (if listed)
};

struct ContentTreeOptions {
  // Threads hashing entries; 0 means one per processor this process may run on (platform/processors.h).
  unsigned threads = 1;
  // Called with the declared bytes hashed so far and the total, from any of the hashing threads but one
  // call at a time; the callback must be cheap.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // Whether the result lists the entries; without them, memory stays at the digests.
  bool list_entries = true;
  // Entries whose content the caller already knows. Called, from any of the hashing threads, with the
  // central-directory index of each file entry before it is read; a digest it returns (raw SHA-256, 32
  // bytes) stands for that entry's content, which is then not read. It must answer only for entries it
  // has proven to hold exactly that content, for instance by comparing their compressed data with an
  // entry hashed before; the tree's records still take name, size and mode from this archive.
  std::function<std::optional<std::string>(std::uint64_t index)> known_digest;
  // Entries whose content the caller wants as well, taken from the pass that hashes them, so that they are
  // decoded once. Called, from the hashing thread, with the central-directory index of each file entry
  // just before it is read; a sink it returns receives that entry's content block by block, in order, on
  // that thread. The blocks come before the entry's CRC-32 and size are checked: the content is sound only
  // if the whole computation succeeds. An error from either function ends the computation with that error.
  using ContentSink = std::function<Status(std::span<const std::byte> block)>;
  std::function<Result<ContentSink>(std::uint64_t index)> content_sink;
};

// The content tree of an open archive. The archive is only read.
Result<ContentTree> compute_content_tree(const ZipArchive& archive, const ContentTreeOptions& options = {});
// The same for the package file at `path`; file-system and ZIP reader errors as they come.
Result<ContentTree> compute_content_tree(const std::filesystem::path& path, const ContentTreeOptions& options = {});

}  // namespace kelvane
