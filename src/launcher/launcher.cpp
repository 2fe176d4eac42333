#include "src/launcher/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/executable_path.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "src/update/state_files.h"
#include "src/update/update_actions.h"
#include "src/update/update_context.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// The play lock of the installation the program belongs to; nothing outside an installation.
Result<std::optional<FileLock>> take_play_lock() {
  auto installation = locate_update_installation();
  if (!installation) return std::optional<FileLock>();
  const fs::path& cache = installation->packages_dir();
  if (auto created = create_directory_tree(cache); !created) return std::unexpected(created.error());
  auto fd = open_lock_file(cache / "kelvane-play.lock");
  if (!fd) return std::unexpected(fd.error());
  auto lock = try_whole_file_lock(std::move(*fd));
  if (!lock) return std::unexpected(lock.error().context("The game is already running from this installation"));
  return std::optional<FileLock>(std::move(*lock));
}

// Where the game acknowledges its start: only when the update configuration is usable, since recovery
// needs it too.
std::optional<fs::path> acknowledgement_path() {
  if (!open_update_context(std::nullopt)) return std::nullopt;
  return update_cache_dir() / ("startup-" + std::to_string(::getpid()) + ".ack");
}

// Whether the game acknowledged its start; the file is gone afterwards either way.
bool take_acknowledgement(const std::optional<fs::path>& path) {
  if (!path) return false;
  struct stat status {};
  const bool acknowledged = ::stat(path->c_str(), &status) == 0;
  std::error_code ignored;
  fs::remove(*path, ignored);
  return acknowledged;
}

}  // namespace

Result<int> launch_game(std::span<const std::string> words) {
  auto program = executable_path();
  if (!program) return std::unexpected(program.error());
  if (!program->has_parent_path()) return fail("No application directory");
  const fs::path game = program->parent_path() / "KelvanesGame";

  auto play_lock = take_play_lock();
  if (!play_lock) return std::unexpected(play_lock.error());
  const std::optional<fs::path> acknowledgement = acknowledgement_path();

  SpawnOptions options{StandardStreams::kInherited, {{"KELVANE_UPDATER_EXE", program->string()}}};
  if (acknowledgement) options.environment_additions.emplace_back("KELVANE_UPDATER_ACK", acknowledgement->string());

  std::optional<Error> launch_error;
  ProcessExit ended;
  if (auto child = spawn_process(game, {words.begin(), words.end()}, options); !child) {
    launch_error = child.error().context("Cannot launch the game");
  } else if (auto waited = child->wait(); !waited) {
    launch_error = waited.error();
  } else {
    ended = *waited;
  }

  if (!take_acknowledgement(acknowledgement) && (launch_error || !ended.success())) {
    // The recovery installer waits for this process to end; the play lock goes with it.
    if (run_update_action("recover", std::nullopt, std::nullopt)) return 0;
  }
  play_lock->reset();
  if (launch_error) return std::unexpected(*launch_error);
  return ended.exited ? ended.code : 1;
}

}  // namespace kelvane
