#pragma once
// The update cache directory and the files update runs keep in it between processes: where it is, the
// update lock that lets one update run at a time, and the update log.
//
// The directory is the installation's per-user package directory, or the value of KELVANE_UPDATE_CACHE
// taken verbatim as a path. Directories are created with mode 0777 and files with 0666, before the umask.
// Everything here runs on the caller's thread.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "framework/errors.h"
#include "framework/locator.h"
#include "platform/error.h"
#include "platform/file_lock.h"

namespace kelvane {

// The running installation (from the executable's own path). With KELVANE_UPDATE_CACHE set, that
// directory is created with its parents and becomes `packages_dir`.
// Errors: the locator's (as an error value, see FrameworkError::to_error), or the file system's when the
// override directory cannot be created.
Result<framework::InstallLocator> locate_update_installation();

// The paths handed to the framework's update coordinator: those of `locate_update_installation`, with
// the manifest always root_dir/Contents/Resources/tw.version. Errors: as locate_update_installation.
Result<framework::InstallPaths> framework_location_config();

// The update cache directory, located afresh at every call (so a vanished override directory is made
// again). Only called once the installation has been located in this process: if locating fails now,
// the process prints the error event "Previously validated installation: <error>" and exits with 1.
std::filesystem::path update_cache_dir();
std::filesystem::path ready_record_path();   // update_cache_dir() / "kelvane-ready.json"
std::filesystem::path recovery_dir_path();   // update_cache_dir() / "kelvane-recovery"

// Holds the exclusive BSD whole-file lock on "kelvane-update.lock" until destroyed (or the process
// ends). The file is never read, written or removed.
class UpdateLock {
 public:
  explicit UpdateLock(FileLock lock) : lock_(std::move(lock)) {}

 private:
  FileLock lock_;
};

// Creates the update cache directory if needed and takes the update lock without waiting.
// Errors: the file system's (directory, lock file); "Another update is in progress" with the system
// error as cause when the lock is held elsewhere or cannot be taken.
Result<UpdateLock> acquire_update_lock();

// Appends "<whole seconds since the epoch> <message>\n" to dir/"kelvane-update.log" in one write (0
// seconds when the clock reads before the epoch). Never fails: a file that cannot be opened or written
// is skipped silently.
void append_update_log(const std::filesystem::path& dir, std::string_view message);
// The same with the clock given (tests).
void append_update_log(const std::filesystem::path& dir, std::string_view message,
                       std::chrono::system_clock::time_point now);

// Creates `dir` and its missing parents (mode 0777 before the umask); an existing directory is fine.
// Error: the file system's error (no path).
Status create_directory_tree(const std::filesystem::path& dir);

}  // namespace kelvane
