#pragma once
// What the launcher, installer and demo tests share: starting a program without waiting for it (with
// its own working directory, environment changes and optionally one extra inherited descriptor), its
// output captured in files, and waiting for a file to appear.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kelvane::test {

struct StartOptions {
  std::vector<std::string> env_overrides;  // "NAME=VALUE", replacing a same-named variable
  std::vector<std::string> env_removals;   // names
  std::optional<std::filesystem::path> cwd;
  int extra_fd = -1;  // passed on as descriptor 7, open across exec
};

// A started program whose standard output and error go to files in `dir`.
class StartedProgram {
 public:
  StartedProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& dir, const StartOptions& options = {})
      : out_(dir / ("out-" + std::to_string(++counter()))), err_(out_.string() + ".err") {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool dropped = false;
      for (const auto& o : options.env_overrides) dropped |= o.substr(0, o.find('=')) == name;
      for (const auto& r : options.env_removals) dropped |= r == name;
      if (!dropped) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), options.env_overrides.begin(), options.env_overrides.end());
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.extra_fd, 7);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program << ": " << rc;
      pid_ = -1;
    }
  }
  ~StartedProgram() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code, or 128 + the signal number.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

// Waits up to 30 s for `path` to exist.
inline bool wait_for_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kelvane::test
