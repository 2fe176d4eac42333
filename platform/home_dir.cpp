/*
 * Finds the user's home directory: a non-empty HOME wins; otherwise it uses the password database
 * entry for the real user id, read with getpwuid_r into a buffer that doubles while it is too
 * small.
 */
#include "platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kelvane {

Result<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);

  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  const uid_t uid = ::getuid();
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // The suggested size is only a hint; an entry with long fields needs more room.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Once the buffer reaches the 1 MiB cap, ERANGE reaches here and is returned as a system
    // error.
    if (rc != 0) return std::unexpected(system_error(rc));
    if (found == nullptr) return fail("No password database entry for user id " + std::to_string(uid));
    return std::string(entry.pw_dir != nullptr ? entry.pw_dir : "");
  }
}

}  // namespace kelvane
