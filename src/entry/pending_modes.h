#pragma once
// The update actions and the game launcher. Until they are built, both modes fail with a plain error so
// callers see a clear answer instead of a silent success.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace kelvane {

Status run_update_action(const std::string& action, const std::optional<std::string>& source,
                         std::optional<std::uint32_t> wait_pid);

// The exit status to end with, or an error.
Result<int> launch_game(std::span<const std::string> words);

}  // namespace kelvane
