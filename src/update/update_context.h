#pragma once
// The per-action bundle every update action works with: the framework's update coordinator wired to the
// signed feed source, the base URL, the configuration and the trusted envelope slot. Opened once at the
// start of an action and dropped with it; each context has its own, initially empty, slot.

#include <memory>
#include <optional>
#include <string>

#include "framework/manager.h"
#include "platform/error.h"
#include "src/source/trusted_envelope_slot.h"
#include "src/trust/config.h"

namespace kelvane {

struct UpdateContext {
  std::shared_ptr<framework::UpdateCoordinator> coordinator;
  std::string base_url;
  std::shared_ptr<const UpdaterConfig> config;
  SharedEnvelopeSlot slot;
};

// In this order, stopping at the first failure: the embedded configuration, the update source (the
// override, else KELVANE_UPDATE_SOURCE, else the default) and its check, then the installation
// (framework_location_config) and the coordinator with channel "mac" and no downgrades. So an invalid
// source is reported before a missing installation.
// Errors: the configuration's and source check's; the installation's; the coordinator's (as error values).
Result<UpdateContext> open_update_context(const std::optional<std::string>& source_override);

}  // namespace kelvane
