#pragma once
// "apply" and "recover": re-check the prepared (or recovery) release against its signed feed, make sure
// there is room to unpack it, start the native installer with its fixed command line and leave it
// running, then report {"event":"result","state":"restarting"}.
// Runs on the action's thread with the update lock held.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/free_space.h"
#include "src/update/update_context.h"

namespace kelvane {

enum class HandoverKind { Apply, Recover };

// The native installer's twelve arguments, in order.
std::vector<std::string> native_installer_arguments(const std::filesystem::path& package, std::uint32_t wait_pid,
                                                    const std::filesystem::path& root_dir,
                                                    const std::filesystem::path& cache_dir);

// The sum of the uncompressed sizes of every entry of the ZIP archive at `package` (central directory),
// saturating. Errors: the file system's or the ZIP reader's.
Result<std::uint64_t> uncompressed_total(const std::filesystem::path& package);

// Errors: read_prepared_update's; "Already running the recovery version"; the content verification's;
// the file system's; the ZIP reader's; "Not enough free disk space to install this update"; the
// installation's; "Cannot start native installer" with the system error as cause.
Status run_handover(HandoverKind kind, const UpdateContext& context, std::optional<std::uint32_t> wait_pid,
                    const FreeSpaceProbe& probe);

}  // namespace kelvane
