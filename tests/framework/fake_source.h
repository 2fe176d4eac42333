#pragma once
// A release source that serves a release list and package files from memory and records how it was used.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/release_source.h"
#include "platform/digest.h"
#include "support/temp_dir.h"

namespace kelvane::framework::test {

// A release record whose size and SHA-256 describe `content`.
inline AssetRecord served_asset(std::string type, std::string version, std::string file_name,
                                const std::string& content) {
  AssetRecord a;
  a.package_id = "App";
  a.version = std::move(version);
  a.type = std::move(type);
  a.file_name = std::move(file_name);
  a.sha256 = to_hex(sha256_raw(content));
  a.size = content.size();
  return a;
}

class FakeSource final : public ReleaseSource {
 public:
  struct Fetch {
    std::string channel;
    std::string installed_id;
    std::string staged_user_id;
  };

  std::vector<AssetRecord> feed;
  std::optional<FrameworkError> feed_error;
  std::map<std::string, std::string> files;    // by FileName: the bytes written to the destination
  std::set<std::string> failing;               // FileNames whose download fails
  std::vector<std::int16_t> progress_to_send;  // sent through a progress channel when given one
  std::vector<Fetch> fetches;
  std::vector<std::string> downloads;  // "FileName -> destination name", "+progress" when given

  FwResult<std::vector<AssetRecord>> fetch_release_feed(const std::string& channel, const PackageManifest& installed,
                                                        const std::string& staged_user_id) override {
    fetches.push_back({channel, installed.id, staged_user_id});
    if (feed_error) return std::unexpected(*feed_error);
    return feed;
  }

  FwStatus download_asset(const AssetRecord& asset, const std::filesystem::path& destination,
                          std::optional<ProgressSender> progress) override {
    downloads.push_back(asset.file_name + " -> " + destination.filename().string() + (progress ? " +progress" : ""));
    if (failing.contains(asset.file_name))
      return std::unexpected(FrameworkError::other("cannot fetch " + asset.file_name));
    kelvane::test::write_file(destination, files.at(asset.file_name));
    if (progress) {
      for (auto value : progress_to_send) progress->send(value);
    }
    return {};
  }
};

}  // namespace kelvane::framework::test
