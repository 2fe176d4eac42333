#include "src/source/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/digest.h"
#include "platform/unique_fd.h"

namespace kelvane {

namespace {
constexpr std::size_t kBlockBytes = 64 * 1024;
}  // namespace

Error file_error(std::string_view action, const std::filesystem::path& path, int errnum) {
  return Error(std::string(action) + " " + path.string() + ": " + system_error(errnum).render());
}

Status verify_package_file(const std::filesystem::path& path, const framework::AssetRecord& asset) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(file_error("Cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(file_error("Cannot read the status of", path, errno));
  if (static_cast<std::uint64_t>(st.st_size) != asset.size) return fail("Package size mismatch");

#if defined(POSIX_FADV_SEQUENTIAL)
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Digest sha256(DigestKind::Sha256);
  std::vector<std::byte> block(kBlockBytes);
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error("Cannot read", path, errno));
    }
    if (n == 0) break;
    sha256.update(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
  }
  if (!hex_equal_ignoring_case(to_hex(sha256.finish_raw()), asset.sha256)) return fail("Package checksum mismatch");
  return {};
}

}  // namespace kelvane
