#include "platform/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/unique_fd.h"

namespace kelvane {

namespace {

// libzip writes nothing at all for an archive without entries; an empty archive is just the
// end-of-central-directory record.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

Error zip_error_value(zip_error_t* error) { return Error(zip_error_strerror(error)); }

struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

std::time_t fixed_entry_time() {
  std::tm local{};
  local.tm_year = 80;
  local.tm_mday = 1;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

void report_progress(zip_t*, double fraction, void* userdata) {
  (*static_cast<std::function<void(double)>*>(userdata))(fraction);
}

}  // namespace

struct ZipWriter::State {
  zip_t* archive = nullptr;
  zip_source_t* memory = nullptr;  // kept alive past zip_close for in-memory archives
  std::filesystem::path path;
  std::deque<std::string> contents;  // bytes handed to libzip by reference, read at finish
  std::function<void(double)> progress;
  std::uint64_t entries = 0;

  ~State() {
    if (archive != nullptr) zip_discard(archive);
    if (memory != nullptr) zip_source_free(memory);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  int code = 0;
  state->archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (state->archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error failure = zip_error_value(&error).context("Cannot create " + path.string());
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  return ZipWriter(std::move(state));
}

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
  std::uint64_t size;
  std::uint32_t crc32;
  bool deflated;
  std::uint64_t offset = 0;
  zip_error_t error;
};

zip_int64_t descriptor_source(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<DescriptorData*>(userdata);
  switch (command) {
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
      st->comp_method = source->deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      if (source->deflated) {
        st->valid |= ZIP_STAT_CRC;
        st->crc = source->crc32;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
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
  auto* data = new DescriptorData{
      fd, length, deflated ? deflated->size : length, deflated ? deflated->crc32 : 0, deflated.has_value(), 0, {}};
  zip_error_init(&data->error);
  zip_source_t* source = zip_source_function(state_->archive, descriptor_source, data);
  if (source == nullptr) {
    zip_error_fini(&data->error);
    delete data;
    return std::unexpected(zip_error_value(zip_get_error(state_->archive)).context("Cannot add " + std::string(name)));
  }
  auto added = add_source(state_->archive, name, source);
  if (!added) return added;
  ZipEntryOptions method = options;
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
  directory.compression = ZipCompression::Stored;
  if (auto set = set_options(static_cast<std::uint64_t>(index), directory); !set) return std::unexpected(set.error());
  ++state_->entries;
  return static_cast<std::uint64_t>(index);
}

void ZipWriter::set_progress(std::function<void(double)> progress) { state_->progress = std::move(progress); }

namespace {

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
  if (state_->entries == 0) {
    zip_discard(state_->archive);
    state_->archive = nullptr;
    const std::string temporary = state_->path.string() + ".tmp";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(system_error(errno).context("Cannot create " + temporary));
    if (::write(fd.get(), kEmptyArchive.data(), kEmptyArchive.size()) != static_cast<ssize_t>(kEmptyArchive.size())) {
      return std::unexpected(system_error(errno).context("Cannot write " + temporary));
    }
    fd.reset();
    if (::rename(temporary.c_str(), state_->path.c_str()) != 0) {
      return std::unexpected(system_error(errno).context("Cannot create " + state_->path.string()));
    }
    return {};
  }
  if (auto closed = close_archive(state_->archive, state_->progress); !closed) {
    return std::unexpected(closed.error().context("Cannot write " + state_->path.string()));
  }
  return {};
}

Result<std::string> ZipWriter::finish_to_memory() {
  if (state_->entries == 0) return std::string(kEmptyArchive);
  if (auto closed = close_archive(state_->archive, state_->progress); !closed) return std::unexpected(closed.error());
  zip_source_t* memory = state_->memory;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(memory, &st) != 0 || zip_source_open(memory) != 0) {
    return std::unexpected(zip_error_value(zip_source_error(memory)));
  }
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(memory, bytes.data(), bytes.size());
  zip_source_close(memory);
  if (n < 0 || static_cast<std::uint64_t>(n) != st.size)
    return std::unexpected(zip_error_value(zip_source_error(memory)));
  return bytes;
}

}  // namespace kelvane
