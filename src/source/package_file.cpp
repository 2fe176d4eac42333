/*
 * Checks package files against their asset record: the size against asset.size, and the SHA-256 in
 * hexadecimal against asset.sha256. hash_file_start feeds a file's leading bytes to a digest.
 * verify_package_file combines it with both checks, which download_package also applies to a
 * digest it built while writing.
 */
#include "src/source/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/unique_fd.h"

namespace kelvane {

namespace {
constexpr std::size_t kBlockBytes = 64 * 1024;
}  // namespace

Error file_error(std::string_view action, const std::filesystem::path& path, int errnum) {
  return Error(std::string(action) + " " + path.string() + ": " + system_error(errnum).render());
}

Status check_package_size(std::uint64_t length, const framework::AssetRecord& asset) {
  if (length != asset.size) return fail("Package size mismatch");
  return {};
}

Status check_package_sha256(std::string_view digest, const framework::AssetRecord& asset) {
  // The raw digest is turned to hexadecimal and compared ignoring letter case, so an upper-case
  // record still matches.
  if (!hex_equal_ignoring_case(to_hex(digest), asset.sha256)) return fail("Package checksum mismatch");
  return {};
}

Status hash_file_start(int fd, std::uint64_t length, Digest& digest, const std::filesystem::path& path) {
#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd, 0, static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
#endif
  std::vector<std::byte> block(kBlockBytes);
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    // pread reads at an explicit offset and leaves the descriptor's position untouched.
    const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      // An interrupted read is retried at the same offset.
      if (errno == EINTR) continue;
      return std::unexpected(file_error("Cannot read", path, errno));
    }
    // End of file before length bytes means the file is shorter than expected.
    if (n == 0) return fail("Package size mismatch");
    digest.update(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status verify_package_file(const std::filesystem::path& path, const framework::AssetRecord& asset) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(file_error("Cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error("Cannot read the status of", path, errno));
  // Checking the length first keeps a longer or shorter file from being hashed at all, and the
  // hash then covers exactly asset.size bytes.
  if (auto sized = check_package_size(static_cast<std::uint64_t>(st.st_size), asset); !sized) return sized;

  Digest sha256(DigestKind::Sha256);
  if (auto hashed = hash_file_start(fd.get(), asset.size, sha256, path); !hashed) return hashed;
  return check_package_sha256(sha256.finish_raw(), asset);
}

}  // namespace kelvane
