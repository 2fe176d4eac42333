/*
 * Finds an installation either by deriving its bundle, updater, manifest and package paths from an
 * executable path, or by checking paths the caller supplies, and then reads the installed
 * manifest. `locate_install` picks the starting executable path from the `LocateFrom` variant and
 * hands off to `locate_install_from_path`. Every manifest read goes through
 * `read_installed_manifest`, which checks that the file exists, retries the read with the injected
 * sleeper and parses the text.
 */
#include "framework/locator.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/executable_path.h"
#include "platform/home_dir.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace kelvane::framework {
namespace {

namespace fs = std::filesystem;

// Converts the native path bytes to UTF-8, replacing invalid sequences, so the text can be
// searched and placed into messages.
std::string display(const fs::path& path) { return utf8_lossy(path.native()); }

// Whether the path's file status can be read (links followed).
bool status_readable(const fs::path& path) {
  // With the error_code overload nothing throws, and a status error (for instance a permission
  // problem) counts the same as a missing path.
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::unexpected<FrameworkError> not_installed(std::string message) {
  return std::unexpected(FrameworkError::not_installed(std::move(message)));
}

// The whole file as UTF-8 text.
Result<std::string> read_utf8_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any program started later through exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(system_error(errno));
  std::string text;
  std::array<char, 64 * 1024> block;
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      // A read interrupted by a signal is repeated instead of failing the whole read.
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    if (n == 0) break;
    text.append(block.data(), static_cast<std::size_t>(n));
  }
  // Failing here, rather than returning bad text, lets `retry_file_operation` try the read again.
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

FwResult<PackageManifest> read_installed_manifest(const fs::path& path, const Sleeper& sleeper) {
  // The message is built once so that a missing file and a failed read report the same text.
  const std::string message = "Manifest file does not exist or is not readable: " + display(path);
  // A file that is missing or cannot be examined fails at once, with no retries; only failed reads
  // reach the waits of up to about 2 s.
  if (!status_readable(path)) return not_installed(message);
  auto text = retry_file_operation([&] { return read_utf8_file(path); }, sleeper);
  // The read error itself is dropped, while errors from `parse_manifest` pass through unchanged.
  if (!text) return not_installed(message);
  return parse_manifest(*text);
}

FwResult<InstallLocator> locate_install_from_path(const fs::path& executable,
                                                  const std::optional<fs::path>& packages_override,
                                                  const Sleeper& sleeper) {
  const std::string text = display(executable);
  // The first match wins. In "/Applications/Game.app/Contents/MacOS/Game", ".app/" is at 18, and
  // substr(0, 22) gives "/Applications/Game.app".
  const auto app = text.find(".app/");
  if (app == std::string::npos) return not_installed("Could not locate '.app' in executable path " + text);

  InstallPaths paths;
  // Adding 4 keeps ".app" and drops the slash that follows it.
  paths.root_dir = fs::path(text.substr(0, app + 4));
  paths.binaries_dir = paths.root_dir / "Contents" / "MacOS";
  paths.updater_path = paths.binaries_dir / "VuvavaVoz";
  if (!status_readable(paths.updater_path)) return not_installed("VuvavaVoz does not exist in the expected path");

  // The first candidate's failure is of no interest once the second one has been tried.
  paths.manifest_path = paths.binaries_dir / "tw.version";
  // When this read succeeds, manifest_path stays on this candidate, so the returned paths name the
  // file that was actually read.
  auto manifest = read_installed_manifest(paths.manifest_path, sleeper);
  if (!manifest) {
    paths.manifest_path = paths.root_dir / "Contents" / "Resources" / "tw.version";
    manifest = read_installed_manifest(paths.manifest_path, sleeper);
    if (!manifest) return std::unexpected(manifest.error());
  }

  if (packages_override) {
    paths.packages_dir = *packages_override;
  } else {
    auto home = home_directory();
    if (!home) return not_installed("Could not locate user home directory via $HOME or /etc/passwd");
    // With manifest id "game" this is home/Library/Caches/tarnwick/game/packages. The directory is
    // not created here.
    paths.packages_dir = fs::path(*home) / "Library" / "Caches" / "tarnwick" / manifest->id / "packages";
  }
  return InstallLocator{std::move(paths), std::move(*manifest)};
}

FwResult<InstallLocator> locate_install(const LocateFrom& from) {
  if (const auto* bundle = std::get_if<BundleRoot>(&from))
    return locate_install_from_path(bundle->root / "dummy", bundle->packages_override);
  auto executable = executable_path();
  // A failure to obtain the executable path becomes an Io error that wraps the platform error.
  if (!executable) return std::unexpected(FrameworkError::io(executable.error()));
  return locate_install_from_path(*executable, std::nullopt);
}

FwResult<InstallLocator> load_install(const InstallPaths& paths, const Sleeper& sleeper) {
  // Each missing file is checked first so that it gets its own message, before the manifest is
  // read with retries.
  if (!status_readable(paths.updater_path))
    return not_installed("Update.exe does not exist in the expected path (" + display(paths.updater_path) + ")");
  if (!status_readable(paths.manifest_path))
    return not_installed("Manifest file does not exist in the expected path (" + display(paths.manifest_path) + ")");
  auto manifest = read_installed_manifest(paths.manifest_path, sleeper);
  if (!manifest) return std::unexpected(manifest.error());
  // The paths are kept exactly as given; packages_dir and binaries_dir are not checked.
  return InstallLocator{paths, std::move(*manifest)};
}

}  // namespace kelvane::framework
