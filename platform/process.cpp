/*
 * Starts child programs with posix_spawn and reaps them with waitpid. spawn_process builds a
 * null-terminated argv and, when there are additions, a merged environment; it then fills
 * RAII-owned file actions and attributes through set_up_descriptors and set_up_attributes. The
 * first nonzero return code from those helpers or from posix_spawn becomes the error. ChildProcess
 * holds only the pid, and wait clears it after a successful reap, so a second wait fails with
 * ECHILD. run_quietly chains the spawn and the wait and adds context to each error.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace kelvane {
namespace {

// Owns a posix_spawn_file_actions_t. ok_ records whether init succeeded, so the destructor only
// destroys an initialised object. Copying is deleted because a copy would destroy the same actions
// twice.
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

// The same ownership pattern as SpawnFileActions, applied to spawn attributes.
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

// Descriptors 0-2 as chosen, nothing above them. Our own descriptors are all close-on-exec, but a library
// may open one without the flag, so the child's table is closed explicitly beyond 2.
int set_up_descriptors(posix_spawn_file_actions_t* actions, StandardStreams streams) {
  // The three opens replace descriptors 0-2 in the child. With kInherited no open is queued, so
  // the child sees our 0-2 as they are.
  if (streams == StandardStreams::kNullDevice) {
    if (int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
    if (int rc = posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0); rc != 0) return rc;
    if (int rc = posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0); rc != 0) return rc;
  }
#if defined(__APPLE__)
  // POSIX_SPAWN_CLOEXEC_DEFAULT (set in the attributes) closes everything not named here, 0-2 included.
  if (streams == StandardStreams::kInherited) {
    for (int fd = 0; fd <= 2; ++fd) {
      if (int rc = posix_spawn_file_actions_addinherit_np(actions, fd); rc != 0) return rc;
    }
  }
  return 0;
#else
  // File actions run in the order they were added, so this close of every descriptor from 3 up
  // comes after the opens above.
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}

// POSIX_SPAWN_SETSIGDEF is what makes posix_spawn apply the default-action set. Without it, an
// ignored SIGPIPE would stay ignored in the child.
int set_up_attributes(posix_spawnattr_t* attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int rc = posix_spawnattr_setsigdefault(attributes, &defaults); rc != 0) return rc;
  short flags = POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
#endif
  return posix_spawnattr_setflags(attributes, flags);
}

// Our environment with the additions replacing same-named entries. `storage` owns the added texts.
std::vector<char*> child_environment(const std::vector<std::pair<std::string, std::string>>& additions,
                                     std::vector<std::string>& storage) {
  // Every NAME=VALUE text is built here, before any pointer into storage is taken. Storage must
  // stay unchanged for as long as the returned vector is used.
  storage.reserve(additions.size());
  for (const auto& [name, value] : additions) storage.push_back(name + "=" + value);
  std::vector<char*> env;
  // An entry without '=' uses its whole length as the name. Example: with the addition PATH, our
  // entry 'PATH=/usr/bin' has name_length 4, matches, and is dropped. 'PATHX=1' has length 5 and
  // is kept.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::size_t name_length = equals ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry);
    bool replaced = false;
    for (const auto& [name, value] : additions) {
      replaced = replaced || (name.size() == name_length && std::memcmp(name.data(), *entry, name_length) == 0);
    }
    if (!replaced) env.push_back(*entry);
  }
  // Additions follow our kept entries in the order given. A name repeated within additions appears
  // once per repeat.
  for (auto& text : storage) env.push_back(text.data());
  env.push_back(nullptr);
  return env;
}

}  // namespace

// A pid of -1 reports ECHILD without a system call. On any waitpid error other than EINTR, pid_
// stays set.
Result<ProcessExit> ChildProcess::wait() {
  if (pid_ < 0) return std::unexpected(system_error(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_error(errno));
  }
  pid_ = -1;
  // Without WUNTRACED, waitpid does not report stops. Anything that is not an exit is reported as
  // not exited, with the signal number if signalled and 0 otherwise.
  if (WIFEXITED(status)) return ProcessExit{true, WEXITSTATUS(status)};
  return ProcessExit{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

Result<ChildProcess> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // The const_cast only satisfies posix_spawn's char* const[] parameter. The strings are borrowed
  // from program and args, which outlive the call.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> added;
  // An empty vector means no additions and makes posix_spawn receive environ directly.
  // child_environment always returns at least the terminating null, so its result is never empty.
  std::vector<char*> env = options.environment_additions.empty()
                               ? std::vector<char*>{}
                               : child_environment(options.environment_additions, added);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  // Either init failing is reported as ENOMEM.
  if (!actions.ok() || !attributes.ok()) return std::unexpected(system_error(ENOMEM));
  int rc = set_up_descriptors(actions.get(), options.streams);
  // Each step runs only while rc is still 0, so the first failing code is the one reported.
  if (rc == 0) rc = set_up_attributes(attributes.get());
  pid_t pid = -1;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                       env.empty() ? environ : env.data());
  }
  // posix_spawn returns its error number rather than setting errno, so rc is what goes into the
  // error.
  if (rc != 0) return std::unexpected(system_error(rc));
  return ChildProcess(pid);
}

Result<ProcessExit> run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The default SpawnOptions put the streams on /dev/null and leave the environment unchanged.
  auto child = spawn_process(program, args);
  if (!child) return std::unexpected(child.error().context("Failed to start " + program.string()));
  auto ended = child->wait();
  if (!ended) return std::unexpected(ended.error().context("Failed to wait for " + program.string()));
  return ended;
}

}  // namespace kelvane
