#pragma once
// Finds the installed application: the macOS application bundle that contains the running program,
// the fixed paths inside it, the per-user package directory, and the installed manifest. Nothing is
// created or changed on disk.
//
// All functions run on the caller's thread. Reading a manifest that exists but cannot be read retries
// it (about 2 s of waiting in all) before giving up.

#include <filesystem>
#include <optional>
#include <variant>

#include "framework/bundle.h"
#include "framework/errors.h"
#include "framework/misc.h"

namespace kelvane::framework {

// The paths of one installation.
struct InstallPaths {
  std::filesystem::path root_dir;       // the application bundle directory ("/Applications/Game.app")
  std::filesystem::path updater_path;   // root_dir/Contents/MacOS/VuvavaVoz
  std::filesystem::path packages_dir;   // per-user package directory (may not exist yet)
  std::filesystem::path manifest_path;  // the installed manifest that was read
  std::filesystem::path binaries_dir;   // root_dir/Contents/MacOS

  friend bool operator==(const InstallPaths&, const InstallPaths&) = default;
};

// An installation: its paths and the manifest read from `paths.manifest_path`. A plain value.
struct InstallLocator {
  InstallPaths paths;
  PackageManifest manifest;

  const std::filesystem::path& root_dir() const { return paths.root_dir; }
  const std::filesystem::path& updater_path() const { return paths.updater_path; }
  const std::filesystem::path& packages_dir() const { return paths.packages_dir; }
  const std::filesystem::path& manifest_path() const { return paths.manifest_path; }
  const std::filesystem::path& binaries_dir() const { return paths.binaries_dir; }
};

// Start from the running executable's path as the operating system reports it.
struct CurrentExecutable {};

// Start from a bundle directory, as if the executable were root/"dummy". `packages_override`, when
// given, is the package directory, used verbatim.
struct BundleRoot {
  std::filesystem::path root;
  std::optional<std::filesystem::path> packages_override;
};

using LocateFrom = std::variant<CurrentExecutable, BundleRoot>;

// Automatic location. The bundle is the executable path's text (invalid UTF-8 replaced by U+FFFD) up
// to and including the first ".app" followed by "/". The native updater must exist. The manifest is
// read from Contents/MacOS/tw.version, else from Contents/Resources/tw.version. The package directory
// is the override, else home/Library/Caches/tarnwick/<manifest id>/packages with home from "HOME"
// (when set and not empty) or the password database entry of the real user id.
// Errors: Io (executable path unavailable); NotInstalled with "Could not locate '.app' in executable
// path <text>", "VuvavaVoz does not exist in the expected path", "Could not locate user home directory
// via $HOME or /etc/passwd"; the second manifest candidate's error unchanged.
FwResult<InstallLocator> locate_install(const LocateFrom& from);

// The same location starting from an explicit executable path (`locate_install` ends up here).
FwResult<InstallLocator> locate_install_from_path(const std::filesystem::path& executable,
                                                  const std::optional<std::filesystem::path>& packages_override,
                                                  const Sleeper& sleeper = sleep_for_real);

// Accepts caller-supplied paths after checking that the updater and the manifest exist and that the
// manifest reads; derives nothing.
// Errors: NotInstalled with "Update.exe does not exist in the expected path (<path>)" or "Manifest file
// does not exist in the expected path (<path>)"; `read_installed_manifest`'s error unchanged.
FwResult<InstallLocator> load_install(const InstallPaths& paths, const Sleeper& sleeper = sleep_for_real);

// Reads one manifest file as UTF-8 (retried through `retry_file_operation` when it exists but cannot
// be read or decoded; a missing file fails at once) and parses it with `parse_manifest`.
// Errors: NotInstalled with "Manifest file does not exist or is not readable: <path>" (the underlying
// error is dropped); `parse_manifest`'s InvalidPackage and Semver errors unchanged.
FwResult<PackageManifest> read_installed_manifest(const std::filesystem::path& path,
                                                  const Sleeper& sleeper = sleep_for_real);

}  // namespace kelvane::framework
