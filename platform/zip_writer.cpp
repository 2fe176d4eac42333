/*
 * Builds ZIP archives through libzip, either into a file or into memory. ZipWriter::State holds
 * the zip_t, the byte strings lent to libzip, and a shared slot where OutputFile records
 * operating-system errors. Each add_* call registers a libzip source under a name and then sets
 * method, time and attributes through set_options. The sources are read, compressed and written
 * only when zip_close runs in finish or finish_to_memory. An archive with no entries skips libzip
 * and becomes the fixed end-of-central-directory record. For files, OutputFile is the libzip
 * source that gathers writes into a temporary file beside the destination and renames it into
 * place on commit.
 */
#include "platform/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace {

// libzip writes nothing at all for an archive without entries; an empty archive is just the
// end-of-central-directory record.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// Uses libzip's own message text for the error's code.
Error zip_error_value(zip_error_t* error) { return Error(zip_error_strerror(error)); }

// Deleter that frees a source if zip_file_add refuses it, before the archive has taken ownership.
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Entry time used when the options give none: midnight local time at the start of tm_year 80, with
// month and day at their first values, the earliest moment ZIP's DOS time fields can hold.
// tm_isdst -1 lets mktime decide daylight saving. Every entry without an mtime therefore gets the
// same time on every run.
std::time_t fixed_entry_time() {
  std::tm local{};
  local.tm_year = 80;
  local.tm_mday = 1;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// The archive file libzip writes: a fresh temporary file beside the destination (see TemporaryFile),
// renamed over it when libzip commits and removed otherwise. libzip writes in pieces of a few KiB;
// they are gathered here and written a MiB at a time. libzip reports failures by code only, so the
// operating system's error is also kept in `failure`, for the writer to report.
class OutputFile {
 public:
  // `failure` is shared with ZipWriter::State, so the error stays readable after this object has
  // deleted itself on ZIP_SOURCE_FREE.
  OutputFile(std::filesystem::path destination, std::shared_ptr<std::optional<Error>> failure)
      : destination_(std::move(destination)), failure_(std::move(failure)) {
    zip_error_init(&error_);
  }
  ~OutputFile() { zip_error_fini(&error_); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The C entry point libzip calls for every command, with this object as userdata.
  // ZIP_SOURCE_FREE is the last call libzip makes for the source, so the object deletes itself
  // there, and nothing may touch it afterwards.
  static zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<OutputFile*>(userdata);
    if (command == ZIP_SOURCE_FREE) {
      delete self;
      return 0;
    }
    return self->run(data, length, command);
  }

 private:
  // Pieces smaller than this are gathered in buffer_. A piece of this size or more goes straight
  // to the file once the buffer has been flushed.
  static constexpr std::size_t kBufferBytes = 1 << 20;

  zip_int64_t run(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    // The read side reports an empty archive of size zero. ZIP_CREATE | ZIP_TRUNCATE then starts
    // from nothing, and whatever is at the destination is never read.
    switch (command) {
      // Reading: a new archive, empty until written.
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_TELL: return 0;
      // Computed against a length of zero, so only a seek to offset 0 is in range. Any other
      // target fails, with error_ set by libzip.
      case ZIP_SOURCE_SEEK: return zip_source_seek_compute_offset(0, 0, data, length, &error_) < 0 ? -1 : 0;
      case ZIP_SOURCE_STAT: {
        // Checks that the argument buffer is large enough for a zip_stat_t, setting error_ and
        // giving null otherwise.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
      // Each write session starts a fresh temporary file and resets the buffer and both positions.
      // Emplacing replaces any file_ left over from an earlier session.
      case ZIP_SOURCE_BEGIN_WRITE: {
        auto file = TemporaryFile::create_beside(destination_, 0666);
        if (!file) return failed(ZIP_ER_TMPOPEN, file.error());
        file_.emplace(std::move(*file));
        buffer_.clear();
        buffer_.reserve(kBufferBytes);
        buffer_start_ = 0;
        end_ = 0;
        return 0;
      }
      case ZIP_SOURCE_WRITE: {
        const auto* bytes = static_cast<const char*>(data);
        // The buffer is flushed before a piece that would overflow it, so bytes reach the file in
        // order. Example: 1000 KiB buffered plus a 100 KiB piece exceeds 1 MiB, so the 1000 KiB is
        // written at buffer_start_ and the piece is then buffered. A 2 MiB piece after a flush is
        // written directly at buffer_start_, which then advances past it.
        if (buffer_.size() + length > kBufferBytes && !flush()) return -1;
        if (length >= kBufferBytes) {
          if (!write_at(buffer_start_, std::string_view(bytes, length))) return -1;
          buffer_start_ += length;
        } else {
          buffer_.insert(buffer_.end(), bytes, bytes + length);
        }
        // end_ keeps the furthest byte written, even after libzip has seeked back, so seeks
        // relative to the end stay correct.
        end_ = std::max(end_, position());
        return static_cast<zip_int64_t>(length);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        // libzip seeks back to rewrite earlier bytes. The buffer is flushed at its old place
        // before buffer_start_ moves, so the now empty buffer begins at the target and position()
        // equals it.
        const zip_int64_t target = zip_source_seek_compute_offset(position(), end_, data, length, &error_);
        if (target < 0 || !flush()) return -1;
        buffer_start_ = static_cast<std::uint64_t>(target);
        return 0;
      }
      // Includes bytes still in the buffer: the offset where the next write lands, whether or not
      // earlier bytes have reached the file.
      case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(position());
      // Flush, close and rename, in that order. A failure at any step returns -1 with file_ still
      // holding the temporary file, which is then removed rather than replacing the destination.
      case ZIP_SOURCE_COMMIT_WRITE: {
        if (!flush()) return -1;
        if (auto closed = file_->close(); !closed) return failed(ZIP_ER_WRITE, closed.error());
        if (auto renamed = file_->rename_to(destination_); !renamed) return failed(ZIP_ER_RENAME, renamed.error());
        file_.reset();
        return 0;
      }
      // Dropping file_ removes the temporary file and leaves the destination as it was.
      case ZIP_SOURCE_ROLLBACK_WRITE: file_.reset(); return 0;
      case ZIP_SOURCE_REMOVE:
        // A destination that does not exist already counts as removed.
        if (::unlink(destination_.c_str()) != 0 && errno != ENOENT) return failed(ZIP_ER_REMOVE, system_error(errno));
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Lists exactly the commands handled above, including the write commands that let libzip
        // write through this source. The -1 ends the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                              ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                              ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
      // Any other command is refused as not supported.
      default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  // Bytes already in the file up to buffer_start_, plus those still buffered.
  std::uint64_t position() const { return buffer_start_ + buffer_.size(); }

  // Advances buffer_start_ past what it wrote, so the buffer always begins at the first unwritten
  // offset.
  bool flush() {
    if (buffer_.empty()) return true;
    if (!write_at(buffer_start_, std::string_view(buffer_.data(), buffer_.size()))) return false;
    buffer_start_ += buffer_.size();
    buffer_.clear();
    return true;
  }

  // Writes at explicit offsets, retrying after signals and continuing after short writes. A
  // failure records the system error through `failed` before returning false, so callers only need
  // to return -1.
  bool write_at(std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(file_->fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed(ZIP_ER_WRITE, system_error(errno));
        return false;
      }
      offset += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Keeps the operating system's error for ZipWriter::finish, which prefers it to libzip's
  // message, and sets libzip's code so the command fails.
  zip_int64_t failed(int code, Error cause) {
    *failure_ = std::move(cause);
    zip_error_set(&error_, code, 0);
    return -1;
  }

  std::filesystem::path destination_;
  std::shared_ptr<std::optional<Error>> failure_;
  std::optional<TemporaryFile> file_;
  std::vector<char> buffer_;  // bytes for the file from buffer_start_ on, not written yet
  std::uint64_t buffer_start_ = 0;
  std::uint64_t end_ = 0;  // the file's length as libzip has written it
  // The code libzip reads back through ZIP_SOURCE_ERROR.
  zip_error_t error_;
};

// Forwards libzip's progress to the std::function whose address close_archive passes as userdata.
void report_progress(zip_t*, double fraction, void* userdata) {
  (*static_cast<std::function<void(double)>*>(userdata))(fraction);
}

}  // namespace

// Kept behind a unique_ptr, so moving a ZipWriter never moves the libzip handles or the strings
// they point into.
struct ZipWriter::State {
  zip_t* archive = nullptr;
  // Also used by the destructor to drop this reference.
  zip_source_t* memory = nullptr;  // kept alive past zip_close for in-memory archives
  std::filesystem::path path;
  // A deque, because emplace_back keeps references to earlier strings valid, and libzip holds
  // their data pointers until zip_close.
  std::deque<std::string> contents;  // bytes handed to libzip by reference, read at finish
  std::function<void(double)> progress;
  // Counts successful adds; zero sends both finish functions down the empty-archive path.
  std::uint64_t entries = 0;
  // What went wrong writing the archive file, in the operating system's words.
  std::shared_ptr<std::optional<Error>> output_failure = std::make_shared<std::optional<Error>>();

  // Discards an archive that was never closed successfully, writing nothing, and then drops the
  // extra reference to the memory source.
  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (memory != nullptr) zip_source_free(memory);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

// Until the source exists, this function owns `output`. If creating the source fails it deletes
// `output` itself. If opening fails, freeing the source deletes `output` through ZIP_SOURCE_FREE.
// On success the archive owns both.
Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  zip_error_t error;
  zip_error_init(&error);
  auto* output = new OutputFile(path, state->output_failure);
  zip_source_t* source = zip_source_function_create(OutputFile::callback, output, &error);
  if (source == nullptr) {
    delete output;
  } else {
    state->archive = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (state->archive == nullptr) zip_source_free(source);  // frees `output` too
  }
  if (state->archive == nullptr) {
    Error failure = zip_error_value(&error).context("Cannot create " + path.string());
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_error_fini(&error);
  return ZipWriter(std::move(state));
}

// The buffer source starts with no data. zip_source_keep adds a second reference, so the source
// outlives zip_close and finish_to_memory can read the written bytes back from it.
Result<ZipWriter> ZipWriter::in_memory() {
  auto state = std::make_unique<State>();
  zip_error_t error;
  zip_error_init(&error);
  state->memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (state->memory == nullptr) {
    Error failure = zip_error_value(&error);
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_source_keep(state->memory);  // one reference for the archive, one for us
  state->archive = zip_open_from_source(state->memory, ZIP_TRUNCATE, &error);
  if (state->archive == nullptr) {
    zip_source_free(state->memory);  // the archive's reference was never taken
    Error failure = zip_error_value(&error);
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_error_fini(&error);
  return ZipWriter(std::move(state));
}

// Run after every add. mtime defaults to fixed_entry_time(), and the host system and external
// attributes are written as given. The first libzip failure stops it, reporting the archive's last
// error.
Status ZipWriter::set_options(std::uint64_t index, const ZipEntryOptions& options) {
  zip_t* archive = state_->archive;
  const zip_int32_t method = options.compression == ZipCompression::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(archive, index, method, 0) != 0 ||
      zip_file_set_mtime(archive, index, options.mtime.value_or(fixed_entry_time()), 0) != 0 ||
      zip_file_set_external_attributes(archive, index, 0, options.host_system, options.external_attributes) != 0) {
    return std::unexpected(zip_error_value(zip_get_error(archive)));
  }
  return {};
}

namespace {

// Takes ownership of raw_source: it is freed if zip_file_add fails and handed to the archive if it
// succeeds. ZIP_FL_ENC_GUESS leaves libzip to decide the name's encoding from its bytes.
Result<std::uint64_t> add_source(zip_t* archive, std::string_view name, zip_source_t* raw_source) {
  std::unique_ptr<zip_source_t, SourceFreer> source(raw_source);
  const std::string text(name);
  const zip_int64_t index = zip_file_add(archive, text.c_str(), source.get(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::unexpected(zip_error_value(zip_get_error(archive)).context("Cannot add " + text));
  source.release();  // the archive owns it now
  return static_cast<std::uint64_t>(index);
}

}  // namespace

Result<std::uint64_t> ZipWriter::add_bytes(std::string_view name, std::string content, const ZipEntryOptions& options) {
  // Stored before the source is made, so the pointer given to zip_source_buffer stays valid until
  // zip_close reads it. The last argument 0 tells libzip not to free it.
  const std::string& kept = state_->contents.emplace_back(std::move(content));
  zip_source_t* source = zip_source_buffer(state_->archive, kept.data(), kept.size(), 0);
  if (source == nullptr) return std::unexpected(zip_error_value(zip_get_error(state_->archive)));
  auto index = add_source(state_->archive, name, source);
  if (!index) return index;
  if (auto set = set_options(*index, options); !set) return std::unexpected(set.error());
  ++state_->entries;
  return index;
}

Result<std::uint64_t> ZipWriter::add_file(std::string_view name, const std::filesystem::path& source_path,
                                          const ZipEntryOptions& options) {
  zip_error_t error;
  zip_error_init(&error);
  // Offset 0 and length -1 take the whole file.
  zip_source_t* source = zip_source_file_create(source_path.c_str(), 0, -1, &error);
  if (source == nullptr) {
    Error failure = zip_error_value(&error).context("Cannot read " + source_path.string());
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_error_fini(&error);
  auto index = add_source(state_->archive, name, source);
  if (!index) return index;
  if (auto set = set_options(*index, options); !set) return std::unexpected(set.error());
  ++state_->entries;
  return index;
}

Result<std::uint64_t> ZipWriter::add_copy(std::string_view name, ZipArchive& source, std::uint64_t index,
                                          const ZipEntryOptions& options) {
  // ZIP_FL_COMPRESSED takes the entry's data as it is stored in the other archive, so deflate data
  // is copied without inflating it again.
  zip_source_t* copy = zip_source_zip(state_->archive, source.archive_.get(), index, ZIP_FL_COMPRESSED, 0, -1);
  if (copy == nullptr) {
    return std::unexpected(zip_error_value(zip_get_error(state_->archive)).context("Cannot copy " + std::string(name)));
  }
  auto added = add_source(state_->archive, name, copy);
  if (!added) return added;
  // libzip deflates whatever arrives uncompressed for an entry of the default method, and a stored
  // entry's data is just that: the method must be said to keep it as it is.
  auto entry = source.entry(index);
  if (!entry) return std::unexpected(entry.error());
  ZipEntryOptions kept = options;
  // Example: copying a stored entry with options that ask for Deflate still gives a stored entry,
  // whose bytes stay as they are.
  kept.compression = entry->compression_method == kZipMethodStored ? ZipCompression::Stored : ZipCompression::Deflate;
  if (auto set = set_options(*added, kept); !set) return std::unexpected(set.error());
  ++state_->entries;
  return added;
}

namespace {

// A libzip source that hands out bytes from a descriptor. For deflate data its status says so, with the
// content's size and CRC-32, and libzip stores it without touching it; stored data is just content.
struct DescriptorData {
  int fd;
  std::uint64_t compressed_size;  // bytes to read from the descriptor
  // Content length reported in the status; equals compressed_size for stored data.
  std::uint64_t size;
  std::uint32_t crc32;
  bool deflated;
  // Next byte to read, counted from the start of the descriptor's file, since reads are
  // positioned.
  std::uint64_t offset = 0;
  zip_error_t error;
};

// READ gives at most `length` bytes and stops at compressed_size, and returning 0 tells libzip the
// data has ended. A 0 from pread before that point is ZIP_ER_EOF, so a file shorter than the
// declared length fails instead of giving a short entry.
zip_int64_t descriptor_source(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<DescriptorData*>(userdata);
  switch (command) {
    // Reopening rewinds to the first byte, so the data can be read again from the start.
    case ZIP_SOURCE_OPEN: source->offset = 0; return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t wanted = std::min<std::uint64_t>(length, source->compressed_size - source->offset);
      if (wanted == 0) return 0;
      ssize_t n;
      do {
        n = ::pread(source->fd, data, static_cast<std::size_t>(wanted), static_cast<off_t>(source->offset));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, errno);
        return -1;
      }
      if (n == 0) {
        zip_error_set(&source->error, ZIP_ER_EOF, 0);
        return -1;
      }
      source->offset += static_cast<std::uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD;
      st->size = source->size;
      st->comp_size = source->compressed_size;
      // Declaring deflate with size, compressed size and CRC-32 lets libzip store the bytes as
      // already compressed. For stored data no CRC-32 is given.
      st->comp_method = source->deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      if (source->deflated) {
        st->valid |= ZIP_STAT_CRC;
        st->crc = source->crc32;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
    // The heap data is deleted only here, so after zip_source_function succeeds libzip's free is
    // the only release.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

Result<std::uint64_t> ZipWriter::add_from_descriptor(std::string_view name, int fd, std::uint64_t length,
                                                     std::optional<DeflatedContent> deflated,
                                                     const ZipEntryOptions& options) {
  // The descriptor is not owned and is not closed here. The pread calls happen whenever libzip
  // reads this source.
  auto* data = new DescriptorData{
      fd, length, deflated ? deflated->size : length, deflated ? deflated->crc32 : 0, deflated.has_value(), 0, {}};
  zip_error_init(&data->error);
  zip_source_t* source = zip_source_function(state_->archive, descriptor_source, data);
  // No source was made, so nothing else will free `data`.
  if (source == nullptr) {
    zip_error_fini(&data->error);
    delete data;
    return std::unexpected(zip_error_value(zip_get_error(state_->archive)).context("Cannot add " + std::string(name)));
  }
  auto added = add_source(state_->archive, name, source);
  if (!added) return added;
  ZipEntryOptions method = options;
  // The method follows `deflated`, whatever options.compression says, so the entry matches what
  // the status declared.
  method.compression = deflated ? ZipCompression::Deflate : ZipCompression::Stored;
  if (auto set = set_options(*added, method); !set) return std::unexpected(set.error());
  ++state_->entries;
  return added;
}

Result<std::uint64_t> ZipWriter::add_directory(std::string_view name, const ZipEntryOptions& options) {
  const std::string text(name);
  const zip_int64_t index = zip_dir_add(state_->archive, text.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) {
    return std::unexpected(zip_error_value(zip_get_error(state_->archive)).context("Cannot add " + text));
  }
  ZipEntryOptions directory = options;
  // Directory entries have no data and are always stored.
  directory.compression = ZipCompression::Stored;
  if (auto set = set_options(static_cast<std::uint64_t>(index), directory); !set) return std::unexpected(set.error());
  ++state_->entries;
  return static_cast<std::uint64_t>(index);
}

void ZipWriter::set_progress(std::function<void(double)> progress) { state_->progress = std::move(progress); }

namespace {

// Progress is reported in steps of 0.001 through the caller's std::function, which lives in State
// for the whole call. On success zip_close has freed the archive, so the pointer is cleared and
// the State destructor does not discard it.
Status close_archive(zip_t*& archive, std::function<void(double)>& progress) {
  if (progress) zip_register_progress_callback_with_state(archive, 0.001, report_progress, nullptr, &progress);
  if (zip_close(archive) != 0) {
    Error failure = zip_error_value(zip_get_error(archive));
    return std::unexpected(failure);  // the archive stays open and is discarded by the state
  }
  archive = nullptr;
  return {};
}

}  // namespace

Status ZipWriter::finish() {
  // libzip would write nothing here, so the archive is discarded and the fixed record goes through
  // a temporary file and a rename, just as a libzip commit would.
  if (state_->entries == 0) {
    zip_discard(state_->archive);
    state_->archive = nullptr;
    auto file = TemporaryFile::create_beside(state_->path, 0666);
    if (!file) return std::unexpected(file.error().context("Cannot create " + state_->path.string()));
    Status written = write_all(file->fd(), kEmptyArchive);
    if (written) written = file->close();
    if (written) written = file->rename_to(state_->path);
    if (!written) return std::unexpected(written.error().context("Cannot write " + state_->path.string()));
    return {};
  }
  if (auto closed = close_archive(state_->archive, state_->progress); !closed) {
    // Example: on a full disk pwrite fails with the system's error, while libzip knows only
    // ZIP_ER_WRITE; the message kept by OutputFile is reported in that case.
    Error failure = state_->output_failure->value_or(closed.error());
    return std::unexpected(failure.context("Cannot write " + state_->path.string()));
  }
  return {};
}

Result<std::string> ZipWriter::finish_to_memory() {
  // Returns without closing; the State destructor discards the unused archive.
  if (state_->entries == 0) return std::string(kEmptyArchive);
  if (auto closed = close_archive(state_->archive, state_->progress); !closed) return std::unexpected(closed.error());
  // After zip_close the memory source holds the finished archive. Its status gives the size, and
  // one read of that many bytes copies it out.
  zip_source_t* memory = state_->memory;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(memory, &st) != 0 || zip_source_open(memory) != 0) {
    return std::unexpected(zip_error_value(zip_source_error(memory)));
  }
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(memory, bytes.data(), bytes.size());
  zip_source_close(memory);
  // A failed or short read is an error rather than a truncated archive.
  if (n < 0 || static_cast<std::uint64_t>(n) != st.size)
    return std::unexpected(zip_error_value(zip_source_error(memory)));
  return bytes;
}

}  // namespace kelvane
