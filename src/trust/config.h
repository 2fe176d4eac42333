#pragma once
// The embedded updater configuration and the update source.
//
// The configuration document is compiled into the program (chosen when the program is built) and has one
// fixed form: a JSON object with "base_url", "public_key" and "protocol" in that order, each on its own
// line indented by two spaces, and a final line feed. Nothing at run time can replace it; only the update
// source (where feeds and packages are fetched from) can be redirected. Everything here is pure apart from
// reading the environment, and may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kelvane {

struct UpdaterConfig {
  std::string base_url;    // default update server, https, path "/updates"
  std::string public_key;  // standard Base64 of the 32-byte Ed25519 release key (44 characters)
  std::uint32_t protocol = 0;
};

// Reads a configuration document: one JSON object with the string keys "base_url" and "public_key" and
// the integer key "protocol" (0 to 4294967295), all required; other keys are ignored; a known key given
// twice is an error; only whitespace may surround the object. Fails with the JSON reader's error.
Result<UpdaterConfig> parse_config_document(std::string_view text);

// The document in its one embedded form (see above). Fails only when a string cannot be written as JSON
// (it is not valid UTF-8).
Result<std::string> render_config_document(const UpdaterConfig& config);

// The configuration document compiled into this build (generated at build time).
std::string_view embedded_config_document();

// Parses the configuration document compiled into this build.
Result<UpdaterConfig> load_embedded_config();

// The source URL text: the override when given (even empty), else KELVANE_UPDATE_SOURCE when set and
// valid UTF-8 (an empty value counts as set), else base_url + "/mac". Never fails.
std::string resolve_update_source(const std::optional<std::string>& override_source, const UpdaterConfig& config);

// Checks the source and returns the base URL: the source text as given with every trailing "/" removed.
// The source must parse as an absolute URL (else the URL parser's error) and be https, or http to the
// loopback address 127.0.0.1 as the URL rules read it; anything else fails with "Update hosting requires
// HTTPS". libcurl's reading is not consulted here but for each request URL, as the HTTP client hands it
// over (url_for_libcurl): asking it here would load libcurl in every run that opens an update context
// without making a request, the game launcher's among them.
Result<std::string> check_update_source(const std::string& source);

}  // namespace kelvane
