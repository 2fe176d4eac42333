/*
 * Reads the compiled-in configuration and picks the update source: an explicit override, else the
 * environment variable, else the configured server's /mac path. check_update_source then admits
 * only https, or http to 127.0.0.1.
 */
#include "src/trust/config.h"

#include <cstdlib>

#include "platform/url.h"
#include "platform/utf8.h"

namespace kelvane {
namespace {

constexpr char kSourceVariable[] = "KELVANE_UPDATE_SOURCE";
constexpr char kRequiresHttps[] = "Update hosting requires HTTPS";
constexpr char kLoopback[] = "127.0.0.1";

}  // namespace

Result<UpdaterConfig> load_embedded_config() { return parse_config_document(embedded_config_document()); }

std::string resolve_update_source(const std::optional<std::string>& override_source, const UpdaterConfig& config) {
  if (override_source) return *override_source;
  // A value that is not valid UTF-8 is passed over as if unset.
  if (const char* value = std::getenv(kSourceVariable); value != nullptr && is_valid_utf8(value)) return value;
  return config.base_url + "/mac";
}

Result<std::string> check_update_source(const std::string& source) {
  const auto url = parse_url(source);
  if (!url) return std::unexpected(url.error());
  const bool accepted = url->scheme == "https" || (url->scheme == "http" && url->host == kLoopback);
  if (!accepted) return fail(kRequiresHttps);
  std::string base_url = source;
  while (base_url.ends_with('/')) base_url.pop_back();
  return base_url;
}

}  // namespace kelvane
