/*
 * Read-only ZIP archive over one regular file. open() checks the file, records its size and mtime,
 * and reads the central directory once into a ZipOpenFile that the archive and every reopen() copy
 * share. Entry metadata comes from that directory, and entry content from a ZipEntryDecoder on the
 * shared descriptor. A libzip archive is only built when LibzipHandle::get is first called; it
 * reads through source_callback, which keeps its own position and serves small reads from a 1 MiB
 * buffer. read_entry ties these together and checks the content length against the declared size.
 */
#include "platform/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/zip_entry_decoder.h"
#include "platform/zip_layout.h"

namespace kelvane {

// The open file and its directory, shared by every archive object over it. Reads are positioned
// (pread), so archives on several threads never share a file offset.
struct ZipOpenFile {
  // Owned by this shared object, so the descriptor stays open while any archive or libzip source
  // still holds it.
  UniqueFd fd;
  // Size and mtime as fstat gave them at open; libzip's stat gets these values, and reads stop at
  // this size.
  std::uint64_t size = 0;
  time_t mtime = 0;
  // Parsed once at open and never changed afterwards.
  ZipDirectory directory;
};

namespace {

// libzip copies entries in requests of a few KiB; reads of the file are made this large and served from
// memory, so that copying a package costs a read per MiB rather than per request.
constexpr std::size_t kReadAheadBytes = 1 << 20;

// The state of one libzip source over the shared file.
struct SourceState {
  // Keeps the file alive for as long as libzip holds the source, even after the archive object is
  // gone.
  std::shared_ptr<const ZipOpenFile> shared;
  // This source's own read cursor, so libzip archives over the same file do not move each other's
  // position.
  std::uint64_t position = 0;
  // Set by failed reads, seeks and unsupported commands; ZIP_SOURCE_ERROR hands it to libzip, and
  // ZIP_SOURCE_FREE finishes it.
  zip_error_t error;
  std::vector<char> ahead;  // file bytes from ahead_start, ahead_filled of them valid
  std::uint64_t ahead_start = 0;
  std::size_t ahead_filled = 0;
};

// Reads up to `want` bytes at `offset`, fewer only at the end of the file; -1 with the error set.
zip_int64_t pread_fully(SourceState& state, char* data, std::size_t want, std::uint64_t offset) {
  std::size_t done = 0;
  // Retries on EINTR and on short reads until `want` bytes have come or the file ends.
  while (done < want) {
    const ssize_t n = ::pread(state.shared->fd.get(), data + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      zip_error_set(&state.error, ZIP_ER_READ, errno);
      return -1;
    }
    if (n == 0) break;  // the file shrank under us; libzip reports the short read
    done += static_cast<std::size_t>(n);
  }
  return static_cast<zip_int64_t>(done);
}

zip_int64_t read_at(SourceState& state, void* data, zip_uint64_t length) {
  // Bytes left before the recorded size; a position past the end gives 0. SSIZE_MAX bounds the
  // request to what one pread can return.
  const std::uint64_t remaining = state.shared->size - std::min(state.position, state.shared->size);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({length, remaining, SSIZE_MAX}));
  auto* out = static_cast<char*>(data);
  // Requests of 1 MiB or more go straight into libzip's memory, and the read-ahead buffer is left
  // as it was.
  if (want >= kReadAheadBytes) {
    const zip_int64_t n = pread_fully(state, out, want, state.position);
    if (n > 0) state.position += static_cast<std::uint64_t>(n);
    return n;
  }
  // The buffer is used only when the whole request lies within its valid bytes; otherwise it is
  // refilled starting at the current position.
  const bool buffered =
      state.position >= state.ahead_start && state.position + want <= state.ahead_start + state.ahead_filled;
  if (!buffered) {
    state.ahead.resize(kReadAheadBytes);
    const zip_int64_t n = pread_fully(state, state.ahead.data(), kReadAheadBytes, state.position);
    if (n < 0) return n;
    state.ahead_start = state.position;
    state.ahead_filled = static_cast<std::size_t>(n);
  }
  const std::size_t from = static_cast<std::size_t>(state.position - state.ahead_start);
  // want never exceeds the bytes left before the recorded size, so n is short only when the file
  // shrank and the refill came back short.
  const std::size_t n = std::min(want, state.ahead_filled - from);
  std::copy_n(state.ahead.data() + from, n, out);
  state.position += n;
  return static_cast<zip_int64_t>(n);
}

zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* state = static_cast<SourceState*>(userdata);
  switch (command) {
    // libzip may open the source more than once; each open starts again at offset 0, and any
    // buffered bytes stay usable.
    case ZIP_SOURCE_OPEN: state->position = 0; return 0;
    case ZIP_SOURCE_READ: return read_at(*state, data, length);
    case ZIP_SOURCE_CLOSE: return 0;
    // Reports the size and mtime recorded at open, not a new fstat.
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
    // The only place the state from LibzipHandle::get is deleted once libzip owns the source.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&state->error);
      delete state;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // libzip's helper works out whence and offset against the recorded size and sets the error
      // itself when the target is invalid.
      const zip_int64_t target =
          zip_source_seek_compute_offset(state->position, state->shared->size, data, length, &state->error);
      if (target < 0) return -1;
      state->position = static_cast<std::uint64_t>(target);
      return 0;
    }
    case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(state->position);
    case ZIP_SOURCE_SUPPORTS:
      // Any command not listed here falls to the default case and fails with ZIP_ER_OPNOTSUPP.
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

bool ZipEntry::is_directory() const { return is_zip_directory_name(name); }

Status check_entry_readable(const ZipEntry& entry) {
  return check_readable_method(entry.compression_method, entry.encrypted);
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<ZipEntryDecoder> decoder) : decoder_(std::move(decoder)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// pending_ views what is left of the decoder's last block; next() is called only when nothing is
// left. An empty block makes this return 0, which read_entry takes as the end. An empty buffer
// also returns 0.
Result<std::size_t> ZipEntryReader::read(std::span<std::byte> buffer) {
  if (pending_.empty()) {
    auto block = decoder_->next();
    if (!block) return std::unexpected(block.error());
    pending_ = *block;
  }
  const std::size_t n = std::min(buffer.size(), pending_.size());
  std::copy_n(pending_.begin(), n, buffer.begin());
  pending_ = pending_.subspan(n);
  return n;
}

// Builds the libzip archive once and caches it. Failure returns nullptr, drops libzip's error and
// leaves nothing cached, so a later call tries again.
zip* ZipArchive::LibzipHandle::get() {
  if (archive_) return archive_.get();
  auto* state = new SourceState{};
  state->shared = file_;
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFreer> source(zip_source_function_create(source_callback, state, &error));
  // Until the source exists, the state belongs to this function and is freed here by hand.
  if (!source) {
    zip_error_fini(&state->error);
    delete state;
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
  zip_error_fini(&error);
  // If the open fails, the unique_ptr frees the source, and ZIP_SOURCE_FREE deletes the state.
  if (archive == nullptr) return nullptr;
  source.release();  // the archive owns it now
  archive_.reset(archive);
  return archive;
}

void ZipArchive::LibzipHandle::Closer::operator()(zip* archive) const {
  // Read-only: nothing to write back, so discard rather than close.
  zip_discard(archive);
}

// The libzip handle keeps its own reference to the same shared file.
ZipArchive::ZipArchive(std::shared_ptr<const ZipOpenFile> shared) : shared_(shared), archive_(std::move(shared)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of processes started with exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // One message rather than a cause chain: some callers pass on only the outermost message.
  if (!fd) return fail("Cannot open " + path.string() + ": " + system_error(errno).message());
  return open(std::move(fd));
}

Result<ZipArchive> ZipArchive::open(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(errno));
  // Only regular files are accepted: the size from fstat and positioned reads need a file of fixed
  // length.
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
  auto shared = std::make_shared<ZipOpenFile>();
  shared->size = static_cast<std::uint64_t>(st.st_size);
  shared->mtime = st.st_mtime;
  // The directory is read before the descriptor moves into the shared object; on failure the
  // UniqueFd closes the file as it goes out of scope.
  auto directory = read_zip_directory(fd.get(), shared->size);
  if (!directory) return std::unexpected(directory.error());
  shared->fd = std::move(fd);
  shared->directory = std::move(*directory);
  return ZipArchive(std::move(shared));
}

// Always succeeds: the copy shares the file and directory without reopening or rereading, and it
// builds its own libzip handle when one is needed.
Result<ZipArchive> ZipArchive::reopen() const { return ZipArchive(shared_); }

const ZipDirectory& ZipArchive::directory() const { return shared_->directory; }

int ZipArchive::fd() const { return shared_->fd.get(); }

std::uint64_t ZipArchive::entry_count() const { return shared_->directory.entries().size(); }

// The name is copied into a std::string, so the entry outlives the archive.
Result<ZipEntry> ZipArchive::entry(std::uint64_t index) const {
  const ZipDirectory& directory = shared_->directory;
  if (index >= directory.entries().size()) return fail("Invalid argument");
  const ZipRawEntry& raw = directory.entries()[index];
  ZipEntry entry;
  entry.index = index;
  entry.name = std::string(directory.name(raw));
  entry.size = raw.size;
  entry.compressed_size = raw.compressed_size;
  entry.external_attributes = raw.external_attributes;
  entry.host_system = raw.host_system();
  entry.compression_method = raw.method;
  entry.encrypted = raw.encrypted();
  return entry;
}

Result<ZipEntryReader> ZipArchive::open_entry(std::uint64_t index) const {
  const ZipDirectory& directory = shared_->directory;
  if (index >= directory.entries().size()) return fail("Invalid argument");
  // Each reader gets a decoder of its own over the shared descriptor and size; start() fails for
  // entries it cannot read.
  auto decoder = std::make_unique<ZipEntryDecoder>(shared_->fd.get(), shared_->size);
  if (auto started = decoder->start(directory.entries()[index]); !started) return std::unexpected(started.error());
  return ZipEntryReader(std::move(decoder));
}

Result<std::string> ZipArchive::read_entry(std::uint64_t index, std::uint64_t max_size) const {
  auto info = entry(index);
  if (!info) return std::unexpected(info.error());
  // The declared size is checked against max_size before any memory is allocated for the content.
  if (info->size > max_size) return fail("ZIP entry too large");
  auto reader = open_entry(index);
  if (!reader) return std::unexpected(reader.error());
  std::string content(static_cast<std::size_t>(info->size), '\0');
  std::size_t filled = 0;
  for (;;) {
    // One spare byte beyond the declared size shows content that runs longer than declared.
    std::byte spare{};
    // Reads fill the rest of the buffer; once it is full, they go into one spare byte. With a
    // declared size of 10, a later read of 1 fails as "longer", and a read of 0 ends the loop.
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
  // The data ended before the declared size was filled.
  if (filled != content.size()) return fail("ZIP entry shorter than its declared size");
  return content;
}

}  // namespace kelvane
