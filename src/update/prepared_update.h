#pragma once
// Signed records on disk: reading a prepared update (the Ready record of the download action, or the
// recovery record) back into a trusted release, and keeping a recovery copy of the installed version.
// Both run on the action's thread while the update lock is held.

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "src/source/trusted_envelope_slot.h"
#include "src/trust/config.h"
#include "src/trust/feed.h"
#include "src/update/ready_record.h"

namespace kelvane {

struct PreparedUpdate {
  Ready record;
  Feed feed;          // from verifying record.envelope
  AssetRecord asset;  // the feed's first "Full" asset whose Version equals record.version
};

// Reads the record at `path`, verifies its envelope with `config`, finds its full asset and checks that
// the asset's version is not below the feed's MinimumClientVersion.
// Errors: the file system's (a missing file gives the "not found" error) or UTF-8 error; the record
// reader's; verify_feed's; "Prepared update missing from trusted feed"; the version parser's; "This
// recovery version is no longer compatible".
Result<PreparedUpdate> read_prepared_update(const std::filesystem::path& path, const UpdaterConfig& config);

// Keeps the installed release's full package, if it is in the update cache directory and listed in the
// trusted feed, as the recovery copy: cache/"kelvane-recovery"/<FileName> plus "release.json", whose
// envelope is the trusted one and whose version is `installed_version` (canonical text). An installed
// version below the feed's minimum removes the recovery directory instead (a symbolic link in its place
// is removed, never followed). An installed package that is absent or not in the feed changes nothing.
// Errors: "No trusted release feed" (empty slot); verify_feed's; the version parser's; the content
// verification's (the package does not match the feed); the file system's.
Status save_recovery_copy(const std::string& installed_version, const TrustedEnvelopeSlot& slot,
                          const UpdaterConfig& config);

// The first asset of `feed` with Type exactly "Full" and Version byte-equal to `version`, if any.
const AssetRecord* find_full_asset(const Feed& feed, const std::string& version);

}  // namespace kelvane
