#include "src/update/atomic_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file_sync.h"
#include "platform/unique_fd.h"

namespace kelvane {
namespace {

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

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& destination) {
  const std::string name = destination.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string temp_name =
      (dot == std::string::npos || dot == 0) ? name + ".json.tmp" : name.substr(0, dot + 1) + "json.tmp";
  return destination.parent_path() / temp_name;
}

Status write_json_atomically(const std::filesystem::path& destination, std::string_view json_text) {
  const std::filesystem::path temp = atomic_temp_path(destination);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(system_error(errno));
  if (auto status = write_all(fd.get(), json_text); !status) return status;
  if (auto status = sync_file(fd.get()); !status) return status;
  // A close error can be the first report of a failed write-back; it is not retried, because after
  // EINTR the descriptor is already gone.
  if (::close(fd.release()) != 0) return std::unexpected(system_error(errno));

  if (::rename(temp.c_str(), destination.c_str()) != 0) return std::unexpected(system_error(errno));
  const std::filesystem::path directory = destination.parent_path();
  return sync_directory(directory.empty() ? std::filesystem::path(".") : directory);
}

}  // namespace kelvane
