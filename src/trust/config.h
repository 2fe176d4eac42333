#pragma once
// The embedded updater configuration and the update source.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace kelvane {

struct UpdaterConfig {
  std::string base_url;    // default update server, https, path "/updates"
  std::string public_key;  // standard Base64 of the 32-byte Ed25519 release key (44 characters)
  std::uint32_t protocol = 0;
};

// Parses the configuration document compiled into this build.
Result<UpdaterConfig> load_embedded_config();

// The source URL text: the override when given (even empty), else KELVANE_UPDATE_SOURCE when set and
// valid UTF-8, else base_url + "/mac".
std::string resolve_update_source(const std::optional<std::string>& override_source, const UpdaterConfig& config);

// Checks the source (https, or http to 127.0.0.1 only) and returns the base URL: the source text as given
// with every trailing "/" removed.
Result<std::string> check_update_source(const std::string& source);

}  // namespace kelvane
