/*
 * Finds the update cache directory and manages the files kept in it between runs.
 * locate_update_installation starts from the running executable. When KELVANE_UPDATE_CACHE is set,
 * it locates again from the same root with that directory as the package directory.
 * framework_location_config, update_cache_dir and acquire_update_lock all go through it, so every
 * call reads the environment and the file system afresh. The log is appended with a plain open and
 * a single write.
 */
#include "src/update/state_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "src/entry/events.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCacheOverride = "KELVANE_UPDATE_CACHE";

}  // namespace

Status create_directory_tree(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(system_error(ec.value()));
  return {};
}

Result<framework::InstallLocator> locate_update_installation() {
  auto found = framework::locate_install(framework::CurrentExecutable{});
  // The framework's error type is converted so that callers get this program's error values.
  if (!found) return std::unexpected(found.error().to_error());
  const char* override_dir = std::getenv(kCacheOverride);
  if (override_dir == nullptr) return std::move(*found);
  const fs::path packages(override_dir);
  if (auto made = create_directory_tree(packages); !made) return std::unexpected(made.error());
  // Only the package directory changes; the root found from the executable is kept.
  auto relocated = framework::locate_install(framework::BundleRoot{found->root_dir(), packages});
  if (!relocated) return std::unexpected(relocated.error().to_error());
  return std::move(*relocated);
}

Result<framework::InstallPaths> framework_location_config() {
  auto found = locate_update_installation();
  if (!found) return std::unexpected(found.error());
  framework::InstallPaths paths = found->paths;
  // The manifest path is replaced whatever the locator found, so it never depends on the override.
  paths.manifest_path = paths.root_dir / "Contents" / "Resources" / "tw.version";
  return paths;
}

fs::path update_cache_dir() {
  auto found = locate_update_installation();
  if (!found) {
    // Every caller located the installation earlier in this run; failing now means the installation
    // changed under us, and carrying on would write state somewhere unexpected.
    emit_event({{"event", "error"}, {"message", found.error().context("Previously validated installation").render()}});
    // stdout is flushed by hand because std::_Exit ends the process without flushing streams or
    // running destructors, and the error event would otherwise be lost.
    std::fflush(stdout);
    std::_Exit(1);
  }
  return found->packages_dir();
}

fs::path ready_record_path() { return update_cache_dir() / "kelvane-ready.json"; }

fs::path recovery_dir_path() { return update_cache_dir() / "kelvane-recovery"; }

Result<UpdateLock> acquire_update_lock() {
  const fs::path dir = update_cache_dir();
  // The directory is created before the lock file is opened in it, since an override directory may
  // not exist yet.
  if (auto made = create_directory_tree(dir); !made) return std::unexpected(made.error());
  auto fd = open_lock_file(dir / "kelvane-update.lock");
  if (!fd) return std::unexpected(fd.error());
  auto lock = try_whole_file_lock(std::move(*fd));
  // Every locking failure gets this message, not only contention, and the system error is kept as
  // its cause.
  if (!lock) return std::unexpected(lock.error().context("Another update is in progress"));
  return UpdateLock(std::move(*lock));
}

void append_update_log(const fs::path& dir, std::string_view message) {
  append_update_log(dir, message, std::chrono::system_clock::now());
}

void append_update_log(const fs::path& dir, std::string_view message, std::chrono::system_clock::time_point now) {
  int raw = -1;
  // open is retried while a signal interrupts it (EINTR); any other failure skips the log entry
  // silently.
  do {
    raw = ::open((dir / "kelvane-update.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return;
  UniqueFd fd(raw);
  // duration_cast truncates toward zero, so the line holds whole seconds.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // One write per line, so concurrent appenders never split a line.
  std::string line = std::to_string(seconds < 0 ? 0 : seconds);
  line += ' ';
  line += message;
  line += '\n';
  (void)write_all(fd.get(), line);
}

}  // namespace kelvane
