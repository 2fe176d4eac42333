#include "platform/file_io.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/file_sync.h"
#include "platform/unique_fd.h"

namespace kelvane {
namespace {

Result<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  return fd;
}

// One read() that survives signals; returns the count, 0 at the end of the file.
Result<std::size_t> read_some(int fd, unsigned char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
}

}  // namespace

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& directory, const std::string& name,
                                            mode_t mode) {
  const std::string prefix = (name.size() <= kMaxPrefix ? name : std::string("kelvane")) + ".tmp-";
  int error = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path path = directory / (prefix + random_letters());
    // O_EXCL fails on any existing name, a symbolic link included; O_NOFOLLOW says so twice.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return TemporaryFile(std::move(path), std::move(fd));
    error = errno;
    if (error != EEXIST) break;
  }
  return std::unexpected(system_error(error));
}

Result<TemporaryFile> TemporaryFile::create_beside(const std::filesystem::path& destination, mode_t mode) {
  return create(folder_of(destination), destination.filename().string(), mode);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), owned_(std::exchange(other.owned_, false)) {}

TemporaryFile::~TemporaryFile() {
  if (owned_) ::unlink(path_.c_str());
}

Status TemporaryFile::close() {
  // A close error can be the first report of a failed write-back; it is not retried, because after
  // EINTR the descriptor is already gone.
  if (::close(fd_.release()) != 0) return std::unexpected(system_error(errno));
  return {};
}

Status TemporaryFile::sync_and_close() {
  if (auto status = sync_file(fd_.get()); !status) return status;
  return close();
}

Status TemporaryFile::rename_to(const std::filesystem::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) return std::unexpected(system_error(errno));
  owned_ = false;
  return {};
}

// libsodium's generator initialises its system entropy source on first use.
std::string TemporaryFile::random_letters() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(kRandomLength, ' ');
  for (char& c : out) c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
  return out;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  return read_file_prefix(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  struct stat info {};
  if (::fstat(fd->get(), &info) == 0 && info.st_size > 0) {
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), max_bytes));
  }
  constexpr std::size_t kChunk = 64 * 1024;
  while (content.size() < max_bytes) {
    const std::size_t used = content.size();
    const std::size_t chunk = std::min(kChunk, max_bytes - used);
    content.resize(used + chunk);
    auto n = read_some(fd->get(), reinterpret_cast<unsigned char*>(content.data() + used), chunk);
    if (!n) return std::unexpected(n.error());
    content.resize(used + *n);
    if (*n == 0) break;
  }
  return content;
}

Result<std::size_t> read_file_into(const std::filesystem::path& path, std::span<unsigned char> buffer) {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = read_some(fd->get(), buffer.data() + filled, buffer.size() - filled);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status replace_file_atomically(const std::filesystem::path& destination, std::string_view content, mode_t mode) {
  auto temporary = TemporaryFile::create_beside(destination, mode);
  if (!temporary) return std::unexpected(temporary.error());
  if (auto status = write_all(temporary->fd(), content); !status) return status;
  if (auto status = temporary->sync_and_close(); !status) return status;

  // rename() replaces the destination atomically; removing it first would open a window with no file.
  if (auto status = temporary->rename_to(destination); !status) return status;
  // The data were flushed before the rename, which is what a reader relies on; the folder sync only
  // hastens the new name's durability, so its failure is not the caller's failure.
  (void)sync_directory(folder_of(destination));
  return {};
}

}  // namespace kelvane
