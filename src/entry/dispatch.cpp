#include "src/entry/dispatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "framework/startup.h"
#include "platform/process_heap.h"
#include "src/entry/events.h"
#include "src/entry/update_request.h"
#include "src/launcher/launcher.h"
#include "src/trust/signing_tool.h"
#include "src/update/state_files.h"
#include "src/update/update_actions.h"

namespace kelvane {

namespace {

// The heap an update action reads its feed and records into: a feed of a thousand releases, its
// envelope, payload and records take about 4 MiB.
constexpr std::size_t kUpdateHeapBytes = 8 * 1024 * 1024;

// The installation as the update actions see it (the update cache override included), for the
// framework's startup sequence; nothing when it cannot be located.
std::optional<framework::InstallPaths> installation_paths() {
  auto paths = framework_location_config();
  if (!paths) return std::nullopt;
  return std::move(*paths);
}

void emit_error(const Error& error) { emit_event({{"event", "error"}, {"message", error.render()}}); }

Status run_mode(std::span<const std::string> words, int& exit_status) {
  exit_status = 0;
  if (!words.empty()) {
    // The signing tool runs before, and without, the framework's startup handling.
    if (words[0] == "sign-feed") {
      if (words.size() != 4) return fail("sign-feed INPUT SEED_KEY OUTPUT");
      return run_sign_feed_command(words[1], words[2], words[3]);
    }
    if (words[0] == "public-key") return run_public_key_command({words.begin() + 1, words.end()});
  }

  // The framework's startup handling: hook invocations end here, before any update action or launch.
  if (framework::run_startup(words, installation_paths) == framework::StartupOutcome::HookHandled) return {};

  if (!words.empty() && words[0] == "--update") {
    // The launcher keeps running beside the game, so only the short update runs trade a little resident
    // memory for fewer page faults.
    back_heap_with_huge_pages(kUpdateHeapBytes);
    auto request = parse_update_request(words);
    if (!request) return std::unexpected(request.error());
    return run_update_action(request->action, request->source, request->wait_pid);
  }

  auto status = launch_game(words);
  if (!status) return std::unexpected(status.error());
  exit_status = *status;
  return {};
}

}  // namespace

int dispatch(const std::vector<std::string>& words) {
  int exit_status = 0;
  auto outcome = run_mode(words, exit_status);
  if (!outcome) {
    emit_error(outcome.error());
    exit_status = 1;
  }
  std::fflush(stdout);
  return exit_status;
}

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is `fd` itself, since every lower one is open by now.
    int reopened = ::open("/dev/null", O_RDWR);
    if (reopened != fd) std::abort();
  }
  std::signal(SIGPIPE, SIG_IGN);
  keep_freed_heap_memory();
#if defined(__APPLE__)
  ::pthread_setname_np("main");
#else
  ::pthread_setname_np(::pthread_self(), "main");
#endif
}

}  // namespace kelvane
