/*
 * Supplies the real sleeper and the suffix-filtered directory listing, which collects matching
 * names, sorts them and only then joins each one to the directory.
 */
#include "framework/misc.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace kelvane::framework {

void sleep_for_real(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

std::vector<std::filesystem::path> list_files_with_suffix(const std::filesystem::path& dir, std::string_view suffix) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms never throw, so a missing or unreadable directory gives an empty list.
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while moving to the next entry ends the listing, keeping what was collected so far.
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (!name.ends_with(suffix)) continue;
    std::error_code status_ec;
    // symlink_status does not follow links, so a link to a directory is still listed.
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || fs::is_directory(status)) continue;
    names.push_back(name);
  }
  // Ascending byte order, as std::string compares; the iteration order of a directory is arbitrary.
  std::sort(names.begin(), names.end());
  std::vector<fs::path> paths;
  paths.reserve(names.size());
  for (const auto& name : names) paths.push_back(dir / name);
  return paths;
}

}  // namespace kelvane::framework
