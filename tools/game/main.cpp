// KelvanesGame: the demo game that test and demo bundles carry as Contents/MacOS/KelvanesGame. It keeps
// the game's side of the launcher contract and shows a game driving its own updates:
//
//   - prints "KelvanesGame VERSION", the version of its bundle's installed manifest (tw.version);
//   - creates the file named by KELVANE_UPDATER_ACK once it has started;
//   - with "--update-now" runs the update steps through KELVANE_UPDATER_EXE: "--update check", then
//     "--update download", then "--update apply --pid <its own pid>" (so the native installer waits for
//     it to end), relaying the updater's JSON lines as they arrive, and ends after "restarting";
//   - a bundle holding Contents/Resources/crash-on-start stands for a broken release: the game crashes
//     before acknowledging its start.
// Words for tests: "--crash" (crash before acknowledging), "--no-ack", "--exit-code N", "--report FILE"
// (writes a JSON record of its arguments, open descriptors, environment markers and SIGPIPE disposition
// before anything else happens), "--wait-for FILE" (waits, up to a minute, until FILE exists before
// acknowledging). Other words are ignored, as a game ignores words it does not know.
//
// Its own lines go to standard output as plain text; the updater's lines are passed on unchanged.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/locator.h"
#include "platform/executable_path.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Options {
  bool update_now = false;
  bool crash = false;
  bool acknowledge = true;
  int exit_code = 0;
  std::optional<std::string> report;
  std::optional<std::string> wait_for;
};

Options read_options(const std::vector<std::string>& words) {
  Options options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_value = i + 1 < words.size();
    if (word == "--update-now") {
      options.update_now = true;
    } else if (word == "--crash") {
      options.crash = true;
    } else if (word == "--no-ack") {
      options.acknowledge = false;
    } else if (word == "--exit-code" && has_value) {
      options.exit_code = std::atoi(words[++i].c_str());
    } else if (word == "--report" && has_value) {
      options.report = words[++i];
    } else if (word == "--wait-for" && has_value) {
      options.wait_for = words[++i];
    }
  }
  return options;
}

// Descriptors open at start, probed before the game opens any of its own.
std::vector<int> open_descriptors() {
  std::vector<int> open;
  const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
  }
  return open;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string installed_version(const fs::path& binaries_dir) {
  for (const fs::path& candidate :
       {binaries_dir / "tw.version", binaries_dir.parent_path() / "Resources" / "tw.version"}) {
    if (!fs::exists(candidate)) continue;
    auto manifest = kelvane::framework::read_installed_manifest(candidate);
    if (manifest) return manifest->version.to_string();
  }
  return "(no installed manifest)";
}

// A deliberate crash: death by signal, without a core file.
[[noreturn]] void crash() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::abort();
}

void write_report(const std::string& path, const std::vector<std::string>& words, const std::vector<int>& fds) {
  nlohmann::json environment = nlohmann::json::object();
  for (const char* name : {"KELVANE_UPDATER_EXE", "KELVANE_UPDATER_ACK", "TARNWICK_FIRSTRUN", "TARNWICK_RESTART"}) {
    const char* value = std::getenv(name);
    environment[name] = value ? nlohmann::json(value) : nlohmann::json(nullptr);
  }
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  const nlohmann::json report = {{"args", words},
                                 {"descriptors", fds},
                                 {"environment", environment},
                                 {"pid", ::getpid()},
                                 {"sigpipe_default", pipe_action.sa_handler == SIG_DFL}};
  const std::string temporary = path + ".tmp";
  std::ofstream(temporary) << report.dump();
  fs::rename(temporary, path);  // appears whole, so a test polling for it never reads half of it
}

// Runs the updater with `args`, relays its lines, and returns the last one and whether it succeeded.
struct StepOutcome {
  bool succeeded = false;
  std::string last_line;
};

StepOutcome run_updater_step(const std::string& updater, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  kelvane::UniqueFd read_end(fds[0]);
  kelvane::UniqueFd write_end(fds[1]);
  std::vector<char*> argv{const_cast<char*>(updater.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, updater.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    say("KelvanesGame: cannot start the updater");
    return {};
  }

  StepOutcome outcome;
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      outcome.last_line = pending.substr(0, end);
      say(outcome.last_line);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

std::string state_of(const std::string& line) {
  const auto event = nlohmann::json::parse(line, nullptr, false);
  if (!event.is_object() || !event.contains("state") || !event["state"].is_string()) return "";
  return event["state"].get<std::string>();
}

// check, download, apply; stops at the first step that fails or finds nothing to do.
void update_now() {
  const char* updater = std::getenv("KELVANE_UPDATER_EXE");
  if (updater == nullptr) {
    say("KelvanesGame: KELVANE_UPDATER_EXE is not set; cannot update");
    return;
  }
  say("KelvanesGame: checking for updates");
  auto check = run_updater_step(updater, {"--update", "check"});
  if (!check.succeeded || state_of(check.last_line) == "current") return;
  say("KelvanesGame: downloading");
  auto download = run_updater_step(updater, {"--update", "download"});
  if (!download.succeeded || state_of(download.last_line) != "ready") return;
  say("KelvanesGame: applying; the installer waits for this game to end");
  run_updater_step(updater, {"--update", "apply", "--pid", std::to_string(::getpid())});
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> descriptors = open_descriptors();
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  const Options options = read_options(words);

  auto self = kelvane::executable_path();
  const fs::path binaries_dir = self ? self->parent_path() : fs::path(".");
  say("KelvanesGame " + installed_version(binaries_dir));
  if (options.report) write_report(*options.report, words, descriptors);

  if (options.crash || fs::exists(binaries_dir.parent_path() / "Resources" / "crash-on-start")) {
    say("KelvanesGame: crashing before acknowledging the start");
    crash();
  }
  if (options.wait_for) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(*options.wait_for) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  if (const char* ack = std::getenv("KELVANE_UPDATER_ACK"); ack != nullptr && options.acknowledge) {
    std::ofstream(ack) << "started\n";
  }
  if (options.update_now) update_now();
  return options.exit_code;
}
