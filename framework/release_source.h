#pragma once
// Where the update manager gets its release list and package files from. The updater plugs in its own
// signed-feed source; the framework itself only has NoneSource, which refuses both operations.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/asset_record.h"
#include "framework/bundle.h"
#include "framework/errors.h"
#include "platform/channel.h"

namespace kelvane::framework {

class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;

  // The release list of `channel`, in feed order.
  virtual FwResult<std::vector<AssetRecord>> fetch_release_feed(const std::string& channel,
                                                                const PackageManifest& installed,
                                                                const std::string& staged_user_id) = 0;

  // Stores the asset's file at `destination`. The framework verifies the file afterwards. The progress
  // sender, when given, receives whole percentages and is dropped when the call returns.
  virtual FwStatus download_asset(const AssetRecord& asset, const std::filesystem::path& destination,
                                  std::optional<ProgressSender> progress) = 0;
};

class NoneSource final : public ReleaseSource {
 public:
  FwResult<std::vector<AssetRecord>> fetch_release_feed(const std::string& channel,
                                                        const PackageManifest& installed,
                                                        const std::string& staged_user_id) override;
  FwStatus download_asset(const AssetRecord& asset, const std::filesystem::path& destination,
                          std::optional<ProgressSender> progress) override;
};

}  // namespace kelvane::framework
