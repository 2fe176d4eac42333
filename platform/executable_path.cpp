#include "platform/executable_path.h"

#include <cerrno>
#include <string>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace kelvane {

#if defined(__APPLE__)

Result<std::filesystem::path> executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // reports the size needed, including the terminating NUL
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::unexpected(system_error(ENAMETOOLONG));
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::filesystem::path(buffer);
}

#else

namespace {

// The resolved target of /proc/self/exe, for the rare process started without AT_EXECFN.
Result<std::filesystem::path> resolved_executable() {
  // readlink does not say whether it truncated; grow until the answer is shorter than the buffer.
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(system_error(errno));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Result<std::filesystem::path> executable_path() {
  // The path handed to execve, links and all, as macOS reports the image path.
  const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started_as == nullptr || *started_as == '\0') return resolved_executable();
  const std::filesystem::path path(started_as);
  if (path.is_absolute()) return path;
  // Relative to the folder the process started in; this program never changes its working directory.
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(system_error(ec.value()));
  return cwd / path;
}

#endif

}  // namespace kelvane
