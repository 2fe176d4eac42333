/*
 * Gives launch mode an implementation that always fails, whatever the words.
 */
#include "src/entry/pending_modes.h"

namespace kelvane {

Result<int> launch_game(std::span<const std::string>) {
  return fail("Launching the game is not available in this build");
}

}  // namespace kelvane
