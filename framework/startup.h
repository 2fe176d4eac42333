#pragma once
// The framework's startup sequence, run near the beginning of every start of the program: it answers the
// native installer's hook invocations, removes the framework's marker variables from the environment so
// that the game started later does not inherit them, and prunes local full packages that are no longer
// needed. Every failure inside it is silent.
//
// Runs on the main thread before any other thread exists (it changes the process environment).

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "framework/locator.h"
#include "framework/misc.h"

namespace kelvane::framework {

// What the caller must do once the sequence has run.
enum class StartupOutcome {
  Continue,     // go on with the normal dispatch
  HookHandled,  // a hook invocation: end the process now with exit code 0, running nothing else
};

// Where the installation is, as the program sees it; nothing when it cannot be found (the error is of
// no interest here).
using InstallationLookup = std::function<std::optional<InstallPaths>()>;

// `words` are the program's arguments after its own name.
//  1. The installation's paths are asked from `lookup`.
//  2. A hook invocation is a first word equal, ignoring ASCII case, to "--tarnapp-install",
//     "--tarnapp-updated", "--tarnapp-obsolete" or "--tarnapp-uninstall", followed by at least one more
//     word. It returns HookHandled unless "TARNWICK_DEBUG" is set to valid UTF-8 (the empty value
//     included), in which case the sequence goes on.
//  3. An update coordinator (no release source, no settings) is created from the paths, or by automatic
//     location when there are none. If that fails, the sequence returns Continue at once: the marker
//     variables stay and nothing is pruned.
//  4. "TARNWICK_FIRSTRUN" and "TARNWICK_RESTART" are removed from the process environment.
//  5. Every local full package of the package directory whose manifest version equals neither the
//     installed version nor the greatest local version is removed (failures ignored; unreadable packages
//     are neither listed nor removed; the package-directory lock is not taken).
// `sleeper` does the waiting between retried file operations (tests replace it).
StartupOutcome run_startup(std::span<const std::string> words, const InstallationLookup& lookup,
                           const Sleeper& sleeper = sleep_for_real);

// Whether `words` make a hook invocation (step 2 without the "TARNWICK_DEBUG" test).
bool is_hook_invocation(std::span<const std::string> words);

}  // namespace kelvane::framework
