#pragma once
// The update action runner: one "--update" action per process. "check" reports whether a newer release
// exists, "download" fetches, verifies and records it as prepared, "apply" and "recover" hand a release
// over to the native installer (installer_handover.h). Results are event lines; the caller prints the
// error event.
//
// Runs on the caller's thread; during a download a progress printer thread writes progress lines beside
// it, and has ended before anything else is printed.

#include <cstdint>
#include <optional>
#include <string>

#include "framework/update_plan.h"
#include "platform/error.h"
#include "platform/free_space.h"
#include "src/trust/config.h"

namespace kelvane {

// Opens the update context, takes the update lock (held until the return) and runs `action`. An action
// other than "apply" and "recover" first checks for updates: with nothing newer it prints
// {"event":"result","state":"current"} whatever its name; otherwise "check" prints the release result,
// "download" runs the download, and any other name fails with "Unknown update action".
// `probe` gives the free space of a directory (tests inject a figure).
// Errors: the context's, the lock's, the check's, the download's and the hand-over's, with their causes.
Status run_update_action(const std::string& action, const std::optional<std::string>& source,
                         std::optional<std::uint32_t> wait_pid, const FreeSpaceProbe& probe = free_space);

// "bytes" of the release result: the sum of the deltas' sizes when the plan has deltas (saturating),
// else the target's size.
std::uint64_t release_bytes(const framework::UpdatePlan& plan);

// Whether the Ready record in the update cache directory names `plan`'s target and its package still
// matches its signed feed. Every failure on the way means "not prepared". `contents_already_verified`:
// the caller has just checked the package against the envelope it wrote into the record, so only the
// record itself is read and verified.
bool release_is_prepared(const framework::UpdatePlan& plan, const UpdaterConfig& config,
                         bool contents_already_verified = false);

}  // namespace kelvane
