#include "src/entry/dispatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "framework/startup.h"
#include "src/entry/events.h"
#include "src/entry/update_request.h"
#include "src/launcher/launcher.h"
#include "src/trust/signing_tool.h"
#include "src/update/state_files.h"
#include "src/update/update_actions.h"

namespace kelvane {

namespace {

#if defined(__GLIBC__)
// Freed heap memory up to this much is kept for reuse, and allocations below it come from the heap.
constexpr int kKeptAllocationBytes = 32 * 1024 * 1024;
#endif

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
#if defined(__GLIBC__)
  // A run is short and reads its records through a few large buffers one after another. glibc would
  // hand each freed buffer back to the kernel and fault fresh pages in for the next; keeping freed memory
  // for reuse makes "--update check" markedly faster and leaves the peak as it was.
  ::mallopt(M_MMAP_THRESHOLD, kKeptAllocationBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAllocationBytes);
#endif
#if defined(__APPLE__)
  ::pthread_setname_np("main");
#else
  ::pthread_setname_np(::pthread_self(), "main");
#endif
}

}  // namespace kelvane
