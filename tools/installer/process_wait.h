#pragma once
// Waiting for a process that is not our child to end.

#include <sys/types.h>

#include "platform/error.h"

namespace kelvane::installer {

// Blocks until process `pid` has ended. A process that has exited counts as ended even while its
// parent has not collected its status yet, so waiting for the process that started us cannot hang on
// its remains. Returns at once when no such process exists, and for pid 0 (nothing to wait for).
// Error: the system error when the process cannot be watched (for example, it belongs to another user).
// Blocks the calling thread.
Status wait_for_process_end(pid_t pid);

}  // namespace kelvane::installer
