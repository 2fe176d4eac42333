#pragma once
// The game launcher. Until it is built, launch mode fails with a plain error so callers see a clear
// answer instead of a silent success.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace kelvane {

// The exit status to end with, or an error.
Result<int> launch_game(std::span<const std::string> words);

}  // namespace kelvane
