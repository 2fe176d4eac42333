#include "src/entry/pending_modes.h"

namespace kelvane {

Status run_update_action(const std::string&, const std::optional<std::string>&, std::optional<std::uint32_t>) {
  return fail("Update actions are not available in this build");
}

Result<int> launch_game(std::span<const std::string>) {
  return fail("Launching the game is not available in this build");
}

}  // namespace kelvane
