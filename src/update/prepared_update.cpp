/*
 * Turns records on disk back into trusted releases, and keeps a recovery copy of the installed
 * release. read_prepared_update limits the file's size and checks its UTF-8, parses it with
 * read_ready_record and verifies the envelope with verify_feed. It then looks for the record's
 * version among the feed's Full assets and rejects versions below the feed's minimum.
 * save_recovery_copy starts from the envelope in the slot, checks the installed package against
 * that feed, clears older .nupkg files from the recovery directory, copies the package in and then
 * writes release.json atomically.
 */
#include "src/update/prepared_update.h"

#include "platform/file_io.h"
#include "platform/semver.h"
#include "platform/utf8.h"
#include "src/source/content_verification.h"
#include "src/update/atomic_json.h"
#include "src/update/state_files.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

// Whether `version` is below the feed's minimum client version.
Result<bool> below_minimum(const std::string& version, const Feed& feed) {
  // Both texts go through the same parser, so a minimum it rejects fails the caller just as a bad
  // version does. For example, 1.9.0 against a minimum of 2.0.0 gives true.
  auto parsed = parse_version(version);
  if (!parsed) return std::unexpected(parsed.error());
  auto minimum = parse_version(feed.minimum_client_version);
  if (!minimum) return std::unexpected(minimum.error());
  return *parsed < *minimum;
}

// Removes the entry at `path` without following a symbolic link; every error is ignored.
void remove_entry_quietly(const fs::path& path) {
  std::error_code ec;
  // A symbolic link is removed with remove and anything else with remove_all. Errors from either
  // stay in ec and are dropped.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::remove(path, ec);
  } else {
    fs::remove_all(path, ec);
  }
}

Status remove_old_packages(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec) return std::unexpected(system_error(ec.value()));
  // Paths are collected first and removed afterwards, so the directory is not changed while it is
  // being iterated.
  std::vector<fs::path> doomed;
  for (const auto& entry : entries) {
    // Only names ending in .nupkg are removed; release.json and any other entries stay.
    if (utf8_lossy(entry.path().filename().native()).ends_with(".nupkg")) doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) {
    // remove returning false with no error means the file was already gone, which is not treated
    // as a failure.
    if (!fs::remove(path, ec) && ec) return std::unexpected(system_error(ec.value()));
  }
  return {};
}

}  // namespace

const AssetRecord* find_full_asset(const Feed& feed, const std::string& version) {
  for (const auto& asset : feed.assets) {
    // Both tests are exact string equality, so "1.2" does not match an asset whose version is
    // "1.2.0".
    if (asset.type == "Full" && asset.version == version) return &asset;
  }
  return nullptr;
}

Result<PreparedUpdate> read_prepared_update(const fs::path& path, const UpdaterConfig& config) {
  // A record holds one envelope, which no client accepts above the feed limit, and a version taken from
  // that feed; anything longer was not written by us and is not read into memory whole.
  constexpr std::size_t kRecordLimit = 2 * kFeedBodyLimitBytes;
  // Reading one byte past the limit tells an oversized file apart from one of exactly the limit.
  auto text = read_file_prefix(path, kRecordLimit + 1);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kRecordLimit) return fail("Prepared update record is too large");
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto record = read_ready_record(*text);
  if (!record) return std::unexpected(record.error());
  auto feed = verify_feed(record->envelope, config);
  if (!feed) return std::unexpected(feed.error());
  const AssetRecord* asset = find_full_asset(*feed, record->version);
  // The record's version must still be listed as a Full asset in the feed just verified. A version
  // not taken from that feed fails here.
  if (asset == nullptr) return fail("Prepared update missing from trusted feed");
  auto too_old = below_minimum(asset->version, *feed);
  if (!too_old) return std::unexpected(too_old.error());
  if (*too_old) return fail("This recovery version is no longer compatible");
  // The asset is copied before the feed is moved, because asset points into feed->assets.
  AssetRecord found = *asset;
  return PreparedUpdate{std::move(*record), std::move(*feed), std::move(found)};
}

Status save_recovery_copy(const std::string& installed_version, const TrustedEnvelopeSlot& slot,
                          const UpdaterConfig& config, const fs::path& cache) {
  auto envelope = slot.copy();
  if (!envelope) return fail("No trusted release feed");
  auto feed = verify_feed(*envelope, config);
  if (!feed) return std::unexpected(feed.error());
  // The installed version, not the target, is compared with the minimum. If the feed no longer
  // allows it, any existing recovery copy is deleted instead of refreshed.
  auto too_old = below_minimum(installed_version, *feed);
  if (!too_old) return std::unexpected(too_old.error());
  const fs::path recovery = cache / "kelvane-recovery";
  if (*too_old) {
    remove_entry_quietly(recovery);
    return {};
  }
  const AssetRecord* asset = find_full_asset(*feed, installed_version);
  // An installed version missing from the feed leaves any existing recovery copy untouched.
  if (asset == nullptr) return {};
  const fs::path package = cache / asset->file_name;
  std::error_code ec;
  // If status reports an error for the package, the call returns success without touching the
  // recovery directory.
  if (auto ignored = fs::status(package, ec); ec) return {};
  // A package that is present but does not match the feed is an error, and the recovery directory
  // stays as it was.
  if (auto verified = verify_package_contents(package, asset->file_name, feed->content_trees); !verified) {
    return verified;
  }
  if (auto made = create_directory_tree(recovery); !made) return made;
  // Older packages are removed before the copy, so no earlier .nupkg is left beside the one copied
  // next.
  if (auto cleaned = remove_old_packages(recovery); !cleaned) return cleaned;
  fs::copy_file(package, recovery / asset->file_name, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(system_error(ec.value()));
  // release.json is written only after the package copy has succeeded.
  return write_json_atomically(recovery / "release.json", Ready{std::move(*envelope), installed_version});
}

}  // namespace kelvane
