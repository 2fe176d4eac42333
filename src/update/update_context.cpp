/*
 * Loads the embedded configuration, checks the resolved update source to get its base URL, then
 * builds a signed feed source and a framework update coordinator over it. The feed source and the
 * returned context share the configuration and a fresh envelope slot.
 */
#include "src/update/update_context.h"

#include "src/source/signed_feed_source.h"
#include "src/update/state_files.h"

namespace kelvane {

Result<UpdateContext> open_update_context(const std::optional<std::string>& source_override) {
  auto loaded = load_embedded_config();
  if (!loaded) return std::unexpected(loaded.error());
  auto base_url = check_update_source(resolve_update_source(source_override, *loaded));
  if (!base_url) return std::unexpected(base_url.error());

  auto config = std::make_shared<const UpdaterConfig>(std::move(*loaded));
  auto slot = make_envelope_slot();
  auto source = std::make_unique<SignedFeedSource>(*base_url, config, slot);
  framework::UpdateSettings settings{.explicit_channel = "mac", .allow_downgrade = false};

  auto paths = framework_location_config();
  if (!paths) return std::unexpected(paths.error());
  auto coordinator = framework::UpdateCoordinator::create(std::move(source), std::move(settings), std::move(*paths));
  // The coordinator's own error type is turned into this module's error with to_error().
  if (!coordinator) return std::unexpected(coordinator.error().to_error());
  return UpdateContext{std::move(*coordinator), std::move(*base_url), std::move(config), std::move(slot)};
}

}  // namespace kelvane
