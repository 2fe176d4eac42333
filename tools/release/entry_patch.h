#pragma once
// Binary patches of one package entry: the new content as one zstd frame compressed with the old
// content as its reference prefix (long-distance matching, a window from the old content's size up to
// zstd's limit), so a few changed blocks of a large file cost a few blocks.
//
// Rebuilding decompresses straight into a mapped work file (the reference is a map too, never copied
// into the heap), or for an entry of at most 8 MiB into memory the rebuilder keeps, whose pieces are then
// written to the work file; it checks size, CRC-32 and SHA-256 while the bytes come out, and deflates
// them in the same pass, piece by piece while each piece is still in the cache, ready to be stored in a
// ZIP archive as they are. Memory stays under 8 MiB plus a few MiB of buffers whatever the size of the
// content: the used pages of both maps are handed back as the pass moves on.
//
// Threads: the functions are independent and may run on several threads at once; a rebuilder serves one
// thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/zip_archive.h"
#include "tools/release/scratch_file.h"

namespace kelvane::release {

// The largest window a patch may need, zstd's own limit on this machine (bytes).
std::uint64_t max_patch_window();

// Writes the patch from `reference` to `content` into a new scratch file in `folder`. Fails with the
// file system's or zstd's error.
Result<ScratchFile> make_entry_patch(std::span<const std::byte> reference, std::span<const std::byte> content,
                                     const std::filesystem::path& folder);

// What a rebuilt entry must be.
struct PatchTarget {
  std::uint64_t size = 0;
  std::uint32_t crc32 = 0;
  std::string sha256;  // raw 32 bytes
};

// A rebuilt entry: its content, and the same content as raw deflate data.
struct RebuiltEntry {
  ScratchFile content;
  ScratchFile deflated;
};

// Rebuilds entries from their patches. One rebuilder keeps its decoder, deflater and buffers from entry to
// entry, so that a delta of many small patches pays for them once (every fresh buffer costs a page fault
// per page it touches). Threads: one rebuilder per thread.
class EntryRebuilder {
 public:
  // Entries of at most `in_memory_limit` bytes are rebuilt in memory, larger ones in a map of their work
  // file.
  static constexpr std::uint64_t kInMemoryLimit = 8 << 20;
  explicit EntryRebuilder(std::uint64_t in_memory_limit = kInMemoryLimit);
  EntryRebuilder(EntryRebuilder&&) noexcept;
  EntryRebuilder& operator=(EntryRebuilder&&) noexcept;
  ~EntryRebuilder();

  // Rebuilds the content that the patch in entry `index` of `delta` describes from `reference`, in
  // scratch files in `folder`. Errors, each after `what` (such as "Delta D: patch of NAME"):
  //   "... needs a window larger than the M bytes allowed",
  //   "... produces more than the declared N bytes", "... produces N bytes, not the declared M",
  //   "... does not give the declared CRC-32", "... does not give the declared SHA-256",
  //   "... is damaged: " and zstd's text; "... cannot be applied: out of memory"; and the reader's errors as
  //   they come.
  Result<RebuiltEntry> rebuild(const MappedFile& reference, ZipArchive& delta, std::uint64_t index,
                               const PatchTarget& target, const std::filesystem::path& folder, const std::string& what);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelvane::release
