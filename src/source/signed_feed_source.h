#pragma once
// The updater's release source for the install framework: the signed release feed of the update server
// and resumable, verified package downloads from the same place.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/release_source.h"
#include "src/source/http_client.h"
#include "src/source/trusted_envelope_slot.h"
#include "src/trust/config.h"

namespace kelvane {

class SignedFeedSource final : public framework::ReleaseSource {
 public:
  // `base_url`: the checked update source without a trailing "/". `config`: its public_key and protocol
  // verify the feed. `slot`: receives every envelope that has passed verify_feed. `client_settings`: how
  // the HTTP clients are built; only tests give anything but the default.
  SignedFeedSource(std::string base_url, std::shared_ptr<const UpdaterConfig> config, SharedEnvelopeSlot slot,
                   UpdateClientSettings client_settings = {});

  // GETs "{base}/releases.{channel}.signed.json", reads at most 4194304 bytes of decoded body, reads the
  // envelope, verifies it, stores it in the slot and returns the feed's assets in feed order. The
  // installed manifest and the staged user id are not used (the id is never sent).
  // Errors (kind Other, the failure's own message without its causes; the slot is left as it was): the
  // client's message, "Release feed is too large", the envelope reader's message, verify_feed's message.
  framework::FwResult<std::vector<framework::AssetRecord>> fetch_release_feed(
      const std::string& channel, const framework::PackageManifest& installed,
      const std::string& staged_user_id) override;

  // Downloads "{base}/{FileName}" to `destination` through its resume file (download_package). Errors:
  // kind Other with the failure's own message. The progress sender is dropped when the call returns.
  framework::FwStatus download_asset(const framework::AssetRecord& asset, const std::filesystem::path& destination,
                                     std::optional<ProgressSender> progress) override;

 private:
  std::string base_url_;
  std::shared_ptr<const UpdaterConfig> config_;
  SharedEnvelopeSlot slot_;
  UpdateClientSettings client_settings_;
};

}  // namespace kelvane
