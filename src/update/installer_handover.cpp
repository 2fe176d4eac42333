/*
 * Hands a verified release over to the native installer. run_handover reads the Ready record
 * (apply) or the recovery record (recover) through read_prepared_update, which verifies the
 * envelope again. For recovery it checks the saved package and copies it into the update cache
 * directory over any file of the same name, then checks the cached package against the feed. It
 * then requires free space for the archive's uncompressed size, locates the installation and
 * starts the updater with the argument list from native_installer_arguments.
 */
#include "src/update/installer_handover.h"

#include <unistd.h>

#include "platform/process.h"
#include "platform/zip_archive.h"
#include "src/entry/events.h"
#include "src/source/content_verification.h"
#include "src/update/prepared_update.h"
#include "src/update/space_requirements.h"
#include "src/update/state_files.h"

namespace kelvane {

namespace fs = std::filesystem;

std::vector<std::string> native_installer_arguments(const fs::path& package, std::uint32_t wait_pid,
                                                    const fs::path& root_dir, const fs::path& cache_dir) {
  // The order of this list is the installer's command line. The log goes beside the package, so a
  // cache_dir of /tmp/c gives --log /tmp/c/kelvane-native.log.
  return {"apply",     "--package", package.string(),  "--waitPid",    std::to_string(wait_pid),
          "--silent",  "--root",    root_dir.string(), "--packageDir", cache_dir.string(),
          "--log",     (cache_dir / "kelvane-native.log").string()};
}

Result<std::uint64_t> uncompressed_total(const fs::path& package) {
  auto archive = ZipArchive::open(package);
  if (!archive) return std::unexpected(archive.error());
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < archive->entry_count(); ++i) {
    auto entry = archive->entry(i);
    if (!entry) return std::unexpected(entry.error());
    // Entry sizes that add up past 2^64 give the maximum rather than wrapping, and only a probe
    // reporting the maximum free could then satisfy the space check.
    total = saturating_add(total, entry->size);
  }
  return total;
}

Status run_handover(HandoverKind kind, const UpdateContext& context, std::optional<std::uint32_t> wait_pid,
                    const FreeSpaceProbe& probe) {
  const bool recover = kind == HandoverKind::Recover;
  auto prepared = read_prepared_update(recover ? recovery_dir_path() / "release.json" : ready_record_path(),
                                       *context.config);
  if (!prepared) return std::unexpected(prepared.error());
  const AssetRecord& asset = prepared->asset;
  // Asking to recover the version already installed is refused before any file is copied or
  // removed.
  if (recover && context.coordinator->installed_version_text() == asset.version) {
    return fail("Already running the recovery version");
  }

  const fs::path dir = update_cache_dir();
  const fs::path package = dir / asset.file_name;
  if (recover) {
    const fs::path saved = recovery_dir_path() / asset.file_name;
    if (auto verified = verify_package_contents(saved, asset.file_name, prepared->feed.content_trees); !verified) {
      return verified;
    }
    std::error_code ec;
    fs::copy_file(saved, package, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(system_error(ec.value()));
    // The newer prepared release is discarded: it must be downloaded again before it can be applied.
    fs::remove(dir / "kelvane-ready.json", ec);
  }

  // For recover, this checks the copy just made at the place the installer will read it, not only
  // the saved original.
  if (auto verified = verify_package_contents(package, asset.file_name, prepared->feed.content_trees); !verified) {
    return verified;
  }
  auto unpacked = uncompressed_total(package);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (auto room = require_free_space(probe, dir, install_space_need(*unpacked),
                                     "Not enough free disk space to install this update");
      !room) {
    return room;
  }

  auto installation = locate_update_installation();
  if (!installation) return std::unexpected(installation.error());
  // When no pid is given, the installer is told to wait for this process itself.
  const std::uint32_t waited_for = wait_pid.value_or(static_cast<std::uint32_t>(::getpid()));
  auto child = spawn_process(installation->updater_path(),
                             native_installer_arguments(package, waited_for, installation->root_dir(), dir));
  if (!child) return std::unexpected(child.error().context("Cannot start native installer"));
  // The installer waits for this process to end and outlives it; it is never waited for here.
  child->release();
  emit_event({{"event", "result"}, {"state", "restarting"}});
  return {};
}

}  // namespace kelvane
