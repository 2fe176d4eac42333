// VuvavaVoz: the reference native installer that test and demo bundles carry as
// Contents/MacOS/VuvavaVoz. Two commands, as the updater and the install framework start it:
//
//   VuvavaVoz apply --package PACKAGE --waitPid PID --silent --root BUNDLE --packageDir DIR --log LOG
//     Appends its progress to LOG ("<seconds since the epoch> <message>" lines), waits until process PID
//     has ended (0: no process), installs the full package's "lib/app/" tree as BUNDLE (see
//     bundle_install.h: checked first, built beside the bundle, swapped in), runs the bundle's updater
//     once with the framework hook "--tarnapp-updated VERSION" ("--tarnapp-install VERSION" when there
//     was no bundle before), and then starts it with no arguments and TARNWICK_RESTART=1
//     (TARNWICK_FIRSTRUN=1 after a first install), its output appended to LOG, and leaves it running.
//     A failure is logged and ends with status 1 without starting anything, so a broken package cannot
//     start a loop of failed starts and recoveries. The installed package is kept in DIR (copied there
//     unless it is there already): the next update's delta base and the updater's recovery copy.
//   VuvavaVoz patch --old FULL_PACKAGE --output PACKAGE --delta DELTA [--delta DELTA]...
//     Applies the deltas in order (the delta format of kelvane-release) and writes the full package.
//     Status 0 only when PACKAGE is complete and has the last delta's content tree.
//
// Usage errors and patch failures are one line on standard error (started by the updater, its standard
// streams are the null device) and status 1.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "src/entry/update_request.h"
#include "tools/installer/bundle_install.h"
#include "tools/installer/process_wait.h"
#include "tools/release/delta.h"

namespace kelvane::installer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage:\n"
    "  VuvavaVoz apply --package PACKAGE --waitPid PID --silent --root BUNDLE --packageDir DIR --log LOG\n"
    "  VuvavaVoz patch --old FULL_PACKAGE --output PACKAGE --delta DELTA [--delta DELTA]...\n";

// "--name value" options; `flags` take no value; names in `repeatable` may come more than once.
Result<std::map<std::string, std::vector<std::string>>> parse_options(const std::vector<std::string>& args,
                                                                      const std::set<std::string>& names,
                                                                      const std::set<std::string>& flags,
                                                                      const std::set<std::string>& repeatable) {
  std::map<std::string, std::vector<std::string>> options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (flags.contains(word)) {
      options[word].push_back("");
      continue;
    }
    if (!names.contains(word)) return fail("unexpected argument " + word);
    if (i + 1 >= args.size()) return fail("missing value for " + word);
    if (options.contains(word) && !repeatable.contains(word)) return fail(word + " given twice");
    options[word].push_back(args[++i]);
  }
  for (const auto& name : names) {
    if (!options.contains(name)) return fail("missing " + name);
  }
  return options;
}

class InstallLog {
 public:
  explicit InstallLog(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}
  void write(const std::string& message) const {
    if (!fd_) return;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    (void)write_all(fd_.get(), std::to_string(std::max<long long>(seconds.count(), 0)) + " " + message + "\n");
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// The package directory keeps the installed release's full package: the base of the next delta update,
// and the updater's recovery copy is taken from it. Best effort: without it, the next update is a full
// download.
void keep_installed_package(const fs::path& package, const fs::path& package_dir, const InstallLog& log) {
  const fs::path kept = package_dir / package.filename();
  std::error_code ec;
  if (fs::equivalent(package, kept, ec)) return;
  fs::create_directories(package_dir, ec);
  if (!ec) fs::copy_file(package, kept, fs::copy_options::overwrite_existing, ec);
  log.write(ec ? "cannot keep the package in " + package_dir.string() + ": " + ec.message()
               : "kept the package as " + kept.string());
}

int run_apply(const std::vector<std::string>& args) {
  auto options = parse_options(args, {"--package", "--waitPid", "--root", "--packageDir", "--log"}, {"--silent"}, {});
  if (!options) {
    std::fprintf(stderr, "VuvavaVoz: %s\n%s", options.error().render().c_str(), kUsage);
    return 1;
  }
  const fs::path package = (*options)["--package"].front();
  const fs::path root = (*options)["--root"].front();
  const InstallLog log((*options)["--log"].front());
  auto pid = parse_u32_decimal((*options)["--waitPid"].front());
  if (!pid || *pid > static_cast<std::uint32_t>(INT32_MAX)) {
    log.write("apply failed: --waitPid: " + (pid ? std::string("not a process id") : pid.error().render()));
    return 1;
  }

  log.write("apply " + package.string() + " to " + root.string() + "; waiting for process " + std::to_string(*pid));
  if (auto waited = wait_for_process_end(static_cast<pid_t>(*pid)); !waited) {
    log.write("apply failed: cannot wait for process " + std::to_string(*pid) + ": " + waited.error().render());
    return 1;
  }
  auto installed = install_package(package, root);
  if (!installed) {
    log.write("apply failed, the bundle is unchanged: " + installed.error().render());
    return 1;
  }
  log.write("installed " + installed->version + " as " + root.string());
  keep_installed_package(package, (*options)["--packageDir"].front(), log);

  const fs::path updater = root / "Contents" / "MacOS" / "kelvane-updater";
  const std::string hook = installed->fresh ? "--tarnapp-install" : "--tarnapp-updated";
  auto hook_exit = run_quietly(updater, {hook, installed->version});
  if (!hook_exit) {
    log.write("hook " + hook + " failed: " + hook_exit.error().render());
  } else {
    log.write("hook " + hook + " " + installed->version + " ended with status " + std::to_string(hook_exit->code));
  }

  const std::string marker = installed->fresh ? "TARNWICK_FIRSTRUN" : "TARNWICK_RESTART";
  log.write("starting " + updater.string() + " with " + marker + "=1");
  // The restarted application writes where this installer logs: there is no terminal to show it.
  if (log.fd() >= 0) {
    ::dup2(log.fd(), STDOUT_FILENO);
    ::dup2(log.fd(), STDERR_FILENO);
  }
  auto child = spawn_process(updater, {}, {StandardStreams::kInherited, {{marker, "1"}}});
  if (!child) {
    log.write("cannot start " + updater.string() + ": " + child.error().render());
    return 1;
  }
  child->release();
  return 0;
}

int run_patch(const std::vector<std::string>& args) {
  auto options = parse_options(args, {"--old", "--output", "--delta"}, {}, {"--delta"});
  if (!options) {
    std::fprintf(stderr, "VuvavaVoz: %s\n%s", options.error().render().c_str(), kUsage);
    return 1;
  }
  const auto& deltas = (*options)["--delta"];
  auto patched =
      release::apply_delta((*options)["--old"].front(), {deltas.begin(), deltas.end()}, (*options)["--output"].front());
  if (!patched) {
    std::fprintf(stderr, "VuvavaVoz: %s\n", patched.error().render().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kelvane::installer

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.empty() || (words[0] != "apply" && words[0] != "patch")) {
    std::fputs(kelvane::installer::kUsage, stderr);
    return 1;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  try {
    return words[0] == "apply" ? kelvane::installer::run_apply(args) : kelvane::installer::run_patch(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "VuvavaVoz: %s\n", e.what());
    return 1;
  }
}
