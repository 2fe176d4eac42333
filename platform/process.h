#pragma once
// Running a helper program to completion without letting it talk to our streams.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace kelvane {

// How a finished child ended.
struct ProcessExit {
  bool exited = false;  // true: a normal exit with `code`; false: ended by signal number `code`
  int code = 0;

  bool success() const { return exited && code == 0; }
  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

// Starts `program` (not searched in PATH) with `args` after its own path as argv[0], with standard
// input, output and error on the null device, this process's environment and working directory, and
// SIGPIPE at its default action; then waits for it. The child inherits no other descriptor of ours
// (ours are all close-on-exec).
// Result: how the child ended, whatever its status. Error: "Failed to start {program}" with the system
// error as cause when it could not be started at all (missing, not executable, no resources);
// "Failed to wait for {program}" with the system error if the wait itself fails (a child reaped
// elsewhere).
// Blocks the calling thread until the child ends.
Result<ProcessExit> run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kelvane
