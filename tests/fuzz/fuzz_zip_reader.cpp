// ZIP reading: arbitrary bytes through the raw record reader, the archive opening that runs the
// structural checks on top of it, and the package layout check. Every entry an accepted archive lists
// is read in full (bounded): never a crash or a hang, and never more or fewer bytes than it declares.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_file.h"
#include "platform/unique_fd.h"
#include "platform/zip_archive.h"
#include "platform/zip_directory.h"
#include "platform/zip_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvane::fuzz::ScratchFile file;
  const auto& path = file.hold(data, size);
  {
    kelvane::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) std::abort();
    auto directory = kelvane::read_zip_directory(fd.get(), size);
    if (directory) {
      for (const auto& entry : directory->entries()) {
        if (entry.data_offset + entry.compressed_size > directory->directory_offset()) std::abort();
      }
    }
  }
  auto archive = kelvane::ZipArchive::open(path);
  if (!archive) return 0;
  (void)kelvane::check_package_layout(*archive);
  const std::uint64_t count = archive->entry_count();
  for (std::uint64_t i = 0; i < count && i < 64; ++i) {
    auto entry = archive->entry(i);
    if (!entry || !kelvane::check_entry_readable(*entry)) continue;
    auto content = archive->read_entry(i, 1 << 20);
    if (content && content->size() != entry->size) std::abort();
  }
  return 0;
}
