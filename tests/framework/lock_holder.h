#pragma once
// A child process that holds the package-directory lock on a file until the holder is destroyed. POSIX
// record locks belong to a process, so contention can only be shown from another one.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "framework/package_lock.h"

namespace kelvane::framework::test {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_file) {
    int locked[2];
    int release[2];
    if (::pipe(locked) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(locked[0]);
      ::close(release[1]);
      auto lock = lock_package_dir(lock_file);
      char status = lock ? 'y' : 'n';
      (void)!::write(locked[1], &status, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    release_ = release[1];
    char status = 'n';
    if (::read(locked[0], &status, 1) != 1 || status != 'y') ADD_FAILURE() << "the child could not take the lock";
    ::close(locked[0]);
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Lets the child exit (releasing its lock) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace kelvane::framework::test
