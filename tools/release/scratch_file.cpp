/*
 * Provides unnamed temporary files and shared memory maps of them. A ScratchFile is filled by
 * append or sized by resize, and its descriptor is then passed to MappedFile::map so the bytes can
 * be read or written in place. extract_entry chains these steps by streaming a zip entry into a
 * new scratch file in 1 MiB blocks. The size a ScratchFile reports counts only bytes set through
 * append or resize; it is not read back from the file.
 */
#include "tools/release/scratch_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/file_io.h"

namespace kelvane::release {

namespace {

constexpr std::size_t kExtractBlock = 1 << 20;

}  // namespace

Result<ScratchFile> ScratchFile::create(const std::filesystem::path& folder) {
  // mkostemp rewrites the trailing XXXXXX of this buffer in place, so the buffer must be a mutable
  // string. An empty folder means the current directory.
  std::string name = (folder.empty() ? std::filesystem::path(".") : folder) / ".kelvane-scratch-XXXXXX";
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno).context("Cannot create a work file in " + folder.string()));
  ::unlink(name.c_str());
  return ScratchFile(std::move(fd));
}

Status ScratchFile::append(std::span<const std::byte> bytes) {
  auto written = write_all(fd_.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return std::unexpected(written.error().context("Cannot write a work file"));
  size_ += bytes.size();
  return {};
}

Status ScratchFile::resize(std::uint64_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(system_error(errno).context("Cannot size a work file"));
  }
  size_ = size;
  return {};
}

Result<MappedFile> MappedFile::map(int fd, std::uint64_t size, bool writable) {
  // mmap rejects a zero length, so an empty file gets an empty map with no pages.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data =
      ::mmap(nullptr, static_cast<std::size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return std::unexpected(system_error(errno).context("Cannot map a work file"));
#if defined(MADV_HUGEPAGE)
  // Where the page cache holds large folios (Linux 6.x on ext4, tmpfs and others), this lets a fault map a
  // whole large folio, up to 2 MiB, instead of one 4 KiB page: a 60 MB output then costs dozens of faults
  // instead of 15,000. Advice only: the map works the same without it.
  ::madvise(data, static_cast<std::size_t>(size), MADV_HUGEPAGE);
#endif
  return MappedFile(static_cast<std::byte*>(data), static_cast<std::size_t>(size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

void MappedFile::release_pages(std::size_t begin, std::size_t end) const {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Shrinks the range to whole pages inside it. With 4096-byte pages, begin 100 and end 10000
  // become 4096 and 8192, so one page is released.
  end = std::min(end, size_) / page * page;
  begin = (begin + page - 1) / page * page;
  // Advice only: a failure leaves the pages resident, which costs memory and nothing else.
  if (begin < end) ::madvise(data_ + begin, end - begin, MADV_DONTNEED);
}

Result<ScratchFile> extract_entry(ZipArchive& archive, std::uint64_t index, std::uint64_t declared_size,
                                  const std::filesystem::path& folder) {
  auto scratch = ScratchFile::create(folder);
  if (!scratch) return std::unexpected(scratch.error());
  auto reader = archive.open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::byte> buffer(kExtractBlock);
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Checked before appending, so an entry that inflates past its declared size stops there
    // instead of filling the disk.
    if (scratch->size() + *n > declared_size) return fail("Package entry size mismatch");
    if (auto appended = scratch->append({buffer.data(), *n}); !appended) return std::unexpected(appended.error());
  }
  // Catches entries that end short of the declared size.
  if (scratch->size() != declared_size) return fail("Package entry size mismatch");
  return scratch;
}

}  // namespace kelvane::release
