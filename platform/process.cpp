#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace kelvane {
namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

// Null device on the three standard streams, SIGPIPE back at its default (we ignore it ourselves).
int prepare(SpawnFileActions& actions, SpawnAttributes& attributes) {
  if (!actions.ok() || !attributes.ok()) return ENOMEM;
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0); rc != 0) return rc;
  if (int rc = posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0); rc != 0) return rc;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults); rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Belt and braces on macOS: only the descriptors set up above reach the child.
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
  return posix_spawnattr_setflags(attributes.get(), flags);
}

}  // namespace

Result<ProcessExit> run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  pid_t pid = -1;
  int rc = prepare(actions, attributes);
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(Error("Failed to start " + program.string(), system_error(rc)));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Only EINTR can happen for a child we started ourselves; anything else means it is gone.
    if (errno != EINTR) return std::unexpected(Error("Failed to wait for " + program.string(), system_error(errno)));
  }
  if (WIFEXITED(status)) return ProcessExit{true, WEXITSTATUS(status)};
  return ProcessExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace kelvane
