#pragma once
// Bringing a planned release into the package directory: under the package-directory lock, either
// rebuild the full package from local deltas through the native updater or download it whole, verify
// it, move it to its final name and remove what it supersedes.

#include <filesystem>

#include "framework/asset_record.h"
#include "framework/errors.h"
#include "framework/misc.h"
#include "framework/release_source.h"
#include "framework/update_plan.h"
#include "platform/channel.h"

namespace kelvane::framework {

// Checks a downloaded file against its release record: the size first, then the SHA-256 when the
// record has one, else the SHA-1 (an asset with neither never verifies). Only that digest is computed,
// in one pass over 64 KiB blocks; actual hashes are reported in upper-case hexadecimal, expected ones as
// stored, compared ignoring ASCII case.
// Errors: Io (status or read failure), SizeInvalid, ChecksumInvalid (file named by its path text).
FwStatus verify_downloaded_file(const std::filesystem::path& path, const AssetRecord& asset);

// Where a download goes and who helps with it.
struct DownloadSetup {
  std::filesystem::path packages_dir;  // created (with parents) if missing
  std::filesystem::path updater_path;  // native updater, run with "patch" for the delta route
  ReleaseSource& source;
  Sleeper sleeper = sleep_for_real;  // waits between the lock attempts
};

// Makes packages_dir/plan.target.file_name exist. A final file already present is taken as done (not
// verified, nothing else touched). Otherwise, with a base and deltas, each delta is downloaded,
// verified and moved to its final name, progress i*70/n is sent before each delta's argument is added,
// then 70, the native updater is run as `patch --old <base> --output <partial> --delta <file>...`, and
// 100 follows its successful exit (the patched file is not verified here). Any failure on that route
// is dropped and the target is downloaded whole with `progress` handed to the source, then verified.
// The result moves from "<name without extension>.partial" to its final name; then every *.nupkg and
// *.partial file that was directly in the directory before the download, and every *-delta.nupkg file
// now there, is removed (failures ignored) - never the new final file.
// The package-directory lock (".tarnwick_lock", four attempts over about 2 s) is held throughout.
// `progress` is dropped before returning.
// Errors: Io (directory, lock, rename), the source's download error unchanged, the verification error
// of the full route (its partial file stays).
// Runs on the caller's thread and blocks.
FwStatus download_plan(const UpdatePlan& plan, ProgressSender progress, const DownloadSetup& setup);

}  // namespace kelvane::framework
