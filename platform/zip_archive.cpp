#include "platform/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace kelvane {

namespace {

Error zip_error_value(zip_error_t* error) {
  if (zip_error_code_zip(error) == ZIP_ER_CRC) return Error("Invalid checksum");
  return Error(zip_error_strerror(error));
}

Error archive_error(zip_t* archive) { return zip_error_value(zip_get_error(archive)); }

}  // namespace

// The open file every archive object over it reads from, by position only (pread), so several libzip
// archives on several threads can share it without a common file offset.
struct ZipOpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  time_t mtime = 0;
};

namespace {

// The state of one libzip source over the shared file.
struct SourceState {
  std::shared_ptr<ZipOpenFile> shared;
  std::uint64_t position = 0;
  zip_error_t error;
};

zip_int64_t read_at(SourceState& state, void* data, zip_uint64_t length) {
  const std::uint64_t remaining = state.shared->size - std::min(state.position, state.shared->size);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({length, remaining, SSIZE_MAX}));
  std::size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(state.shared->fd.get(), static_cast<char*>(data) + done, want - done,
                              static_cast<off_t>(state.position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      zip_error_set(&state.error, ZIP_ER_READ, errno);
      return -1;
    }
    if (n == 0) break;  // the file shrank under us; libzip reports the short read
    done += static_cast<std::size_t>(n);
  }
  state.position += done;
  return static_cast<zip_int64_t>(done);
}

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* state = static_cast<SourceState*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN: state->position = 0; return 0;
    case ZIP_SOURCE_READ: return read_at(*state, data, length);
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &state->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->size = state->shared->size;
      st->mtime = state->shared->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&state->error);
      delete state;
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t target =
          zip_source_seek_compute_offset(state->position, state->shared->size, data, length, &state->error);
      if (target < 0) return -1;
      state->position = static_cast<std::uint64_t>(target);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(state->position);
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default: zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

}  // namespace

bool ZipEntry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

void ZipEntryReader::FileCloser::operator()(zip_file* file) const { zip_fclose(file); }

ZipEntryReader::ZipEntryReader(zip_file* file) : file_(file) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<std::size_t> ZipEntryReader::read(std::span<std::byte> buffer) {
  const zip_int64_t n = zip_fread(file_.get(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(zip_error_value(zip_file_get_error(file_.get())));
  return static_cast<std::size_t>(n);
}

void ZipArchive::ArchiveCloser::operator()(zip* archive) const {
  // Read-only: nothing to write back, so discard rather than close.
  zip_discard(archive);
}

ZipArchive::ZipArchive(std::shared_ptr<ZipOpenFile> shared, zip* archive)
    : shared_(std::move(shared)), archive_(archive) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // One message rather than a cause chain: some callers pass on only the outermost message.
  if (!fd) return fail("Cannot open " + path.string() + ": " + system_error(errno).message());
  return open(std::move(fd));
}

Result<ZipArchive> ZipArchive::open(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  auto shared = std::make_shared<ZipOpenFile>();
  shared->fd = std::move(fd);
  shared->size = static_cast<std::uint64_t>(st.st_size);
  shared->mtime = st.st_mtime;
  return open_shared(std::move(shared));
}

Result<ZipArchive> ZipArchive::open_shared(std::shared_ptr<ZipOpenFile> shared) {
  auto* state = new SourceState{shared, 0, {}};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFreer> source(zip_source_function_create(source_callback, state, &error));
  if (!source) {
    zip_error_fini(&state->error);
    delete state;
    Error failure = zip_error_value(&error);
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
  if (archive == nullptr) {
    Error failure = zip_error_value(&error);
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  source.release();  // the archive owns it now
  zip_error_fini(&error);
  return ZipArchive(std::move(shared), archive);
}

Result<ZipArchive> ZipArchive::reopen() const { return open_shared(shared_); }

std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipEntry> ZipArchive::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_.get(), index, 0, &st) != 0) return std::unexpected(archive_error(archive_.get()));
  ZipEntry entry;
  entry.index = index;
  if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) entry.name = st.name;
  entry.size = st.size;
  entry.compressed_size = st.comp_size;
  entry.compression_method = static_cast<std::uint16_t>(st.comp_method);
  entry.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_.get(), index, 0, &host, &attributes) != 0) {
    return std::unexpected(archive_error(archive_.get()));
  }
  entry.host_system = host;
  entry.external_attributes = attributes;
  return entry;
}

Status check_entry_readable(const ZipEntry& entry) {
  if (entry.compression_method != kZipMethodStored && entry.compression_method != kZipMethodDeflate) {
    return fail("Unsupported compression method " + std::to_string(entry.compression_method));
  }
  if (entry.encrypted) return fail("Encrypted ZIP entries are not supported");
  return {};
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) {
  auto info = entry(index);
  if (!info) return std::unexpected(info.error());
  if (auto readable = check_entry_readable(*info); !readable) return std::unexpected(readable.error());
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  if (file == nullptr) return std::unexpected(archive_error(archive_.get()));
  return ZipEntryReader(file);
}

Result<std::string> ZipArchive::read_entry(std::uint64_t index, std::uint64_t max_size) {
  auto info = entry(index);
  if (!info) return std::unexpected(info.error());
  if (info->size > max_size) return fail("ZIP entry too large");
  auto reader = open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  std::string content(static_cast<std::size_t>(info->size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // One spare byte beyond the declared size shows content that runs longer than declared.
    std::byte spare{};
    std::span<std::byte> window =
        filled < content.size()
            ? std::span<std::byte>(reinterpret_cast<std::byte*>(content.data()) + filled, content.size() - filled)
            : std::span<std::byte>(&spare, 1);
    auto n = reader->read(window);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (filled == content.size()) return fail("ZIP entry longer than its declared size");
    filled += *n;
  }
  if (filled != content.size()) return fail("ZIP entry shorter than its declared size");
  return content;
}

}  // namespace kelvane
