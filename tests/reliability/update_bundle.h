#pragma once
// An installed game for driving the real updater: a temporary Game.app at version 1.0.0 holding a copy of
// the built updater and the native-updater stand-in, a home and an update cache folder of its own, and a
// newer release (a package and its feed signed with this build's development seed) to serve.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvane::test {

// Version 1.1.0: a package of about `filler_bytes` (one stored entry of random bytes beside the
// manifest and a small deflated file) and the signed envelope of a feed listing it.
struct Release {
  std::string file_name;  // "Game-1.1.0-full.nupkg"
  std::string package;    // the package bytes
  std::string envelope;   // the envelope JSON as served
  std::string filler;     // the random bytes stored in the package
};
Release make_release(std::size_t filler_bytes);

class UpdateBundle {
 public:
  UpdateBundle();

  std::filesystem::path updater() const;
  std::filesystem::path cache_dir() const { return dir_ / "cache"; }
  // The native-updater stand-in's record of the arguments it was started with (absent: never started).
  std::filesystem::path installer_args() const;
  // "NAME=VALUE" entries that point the updater at this bundle's folders and at `source`.
  std::vector<std::string> environment(const std::string& source) const;

  // Runs the updater with `args` against `source` and waits for it.
  RunResult run(const std::vector<std::string>& args, const std::string& source) const;
  // Starts the updater without waiting, its output discarded; the caller reaps it.
  pid_t start(const std::vector<std::string>& args, const std::string& source) const;

 private:
  TempDir dir_;
};

// The event line an action ends with on failure, or the result line it prints.
std::string error_line(const std::string& message);
std::string last_line(const std::string& out);

}  // namespace kelvane::test
