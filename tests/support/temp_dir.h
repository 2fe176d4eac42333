#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it on destruction.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures; they fail the current test on error.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Runs a program with arguments (and extra "NAME=VALUE" environment entries, replacing same-named
// ones), captures standard output and standard error, and returns them with the exit status.
struct RunResult {
  int exit_status = -1;  // the exit code, or 128 + signal number
  std::string out;
  std::string err;
};
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env_overrides = {},
                      const std::vector<std::string>& env_removals = {});

}  // namespace kelvane::test
