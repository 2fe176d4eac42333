#pragma once
// Starting other programs: the native installer (started and left running), the game (waited for) and
// helper programs run to completion.
//
// Every child gets exactly descriptors 0, 1 and 2 (either ours or the null device) and nothing else, and
// SIGPIPE back at its default action (we ignore it ourselves; ignored signals survive exec). It keeps our
// working directory and process group, and our environment plus any additions.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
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

enum class StandardStreams {
  kNullDevice,  // standard input, output and error on /dev/null
  kInherited,   // the child shares ours
};

struct SpawnOptions {
  StandardStreams streams = StandardStreams::kNullDevice;
  // NAME, VALUE pairs set in the child's environment on top of ours; a same-named variable of ours is
  // replaced, not duplicated.
  std::vector<std::pair<std::string, std::string>> environment_additions;
};

// A started child. Dropping it (or calling `release`) neither waits for it nor signals it: the child
// keeps running, also after this process ends. Not thread-safe; one owner waits.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  // -1 once waited for or released.
  pid_t pid() const { return pid_; }

  // Blocks until the child ends (a wait interrupted by a signal is resumed) and reports how it ended.
  // Error: the system error if the wait itself fails (the child was reaped elsewhere, or already waited
  // for or released).
  Result<ProcessExit> wait();

  // Gives up this handle without waiting.
  void release() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

// Starts `program` (a path, not searched in PATH) with argv[0] = `program` and then `args`, as described
// at the top. Does not wait.
// Error: the bare system error (no context; callers say what they were starting) when the child could not
// be started: missing, not executable, no resources.
Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});

// Starts `program` with standard streams on the null device and waits for it.
// Result: how the child ended, whatever its status. Error: "Failed to start {program}" or "Failed to wait
// for {program}", each with the system error as cause.
// Blocks the calling thread until the child ends.
Result<ProcessExit> run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kelvane
