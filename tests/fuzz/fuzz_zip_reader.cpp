// ZIP reader: arbitrary bytes as an archive. Every entry is listed and, where readable, read in full
// (bounded), which must never crash, hang or hand out more bytes than the entry declares.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_file.h"
#include "platform/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvane::fuzz::ScratchFile file;
  auto archive = kelvane::ZipArchive::open(file.hold(data, size));
  if (!archive) return 0;
  const std::uint64_t count = archive->entry_count();
  for (std::uint64_t i = 0; i < count && i < 64; ++i) {
    auto entry = archive->entry(i);
    if (!entry || !kelvane::check_entry_readable(*entry)) continue;
    auto content = archive->read_entry(i, 1 << 20);
    if (content && content->size() != entry->size) std::abort();
  }
  return 0;
}
