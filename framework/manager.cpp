/*
 * Builds the coordinator from a loaded or located installation and runs its two operations.
 * `check_for_update` chooses the channel, obtains the staged user id, asks the source for the feed
 * and passes the feed to `plan_update` together with a lookup of local packages. `download_update`
 * forwards the plan to `download_plan` with the package directory, the updater path, the source
 * and the sleeper.
 */
#include "framework/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "platform/uuid.h"

namespace kelvane::framework {
namespace {

// Best effort: the package directory may not exist yet, and a lost id only means a new one next time.
void write_staged_user_id(const std::filesystem::path& path, const std::string& id) {
  int raw = -1;
  // The open is repeated only when a signal interrupts it; any other failure gives up silently,
  // and the caller still uses the id for this one check.
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return;
  UniqueFd fd(raw);
  std::size_t written = 0;
  // The loop carries on after partial writes until every byte is written.
  while (written < id.size()) {
    const ssize_t n = ::write(fd.get(), id.data() + written, id.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace

FwResult<std::shared_ptr<UpdateCoordinator>> UpdateCoordinator::create(std::unique_ptr<ReleaseSource> source,
                                                                       std::optional<UpdateSettings> settings,
                                                                       std::optional<InstallPaths> paths,
                                                                       Sleeper sleeper) {
  // Given paths are only checked; without them the bundle is derived from the running executable.
  auto locator = paths ? load_install(*paths, sleeper) : locate_install(CurrentExecutable{});
  // On failure the source is destroyed when this function returns.
  if (!locator) return std::unexpected(locator.error());
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new directly.
  return std::shared_ptr<UpdateCoordinator>(new UpdateCoordinator(
      std::move(*locator), settings.value_or(UpdateSettings{}), std::move(source), std::move(sleeper)));
}

std::string UpdateCoordinator::installed_version_text() const { return locator_.manifest.version.to_string(); }

std::string UpdateCoordinator::practical_channel() const {
  // An explicit channel set to "" also ends up as "osx", because the empty check runs after
  // value_or.
  std::string channel = settings_.explicit_channel.value_or(locator_.manifest.channel);
  return channel.empty() ? "osx" : channel;
}

std::string UpdateCoordinator::staged_user_id() const {
  const auto path = locator_.packages_dir() / ".betaId";
  if (auto text = read_whole_file(path); text && is_valid_utf8(*text)) return *text;
  // A file that is missing, unreadable or not valid UTF-8 leads to a fresh id, which replaces the
  // file's content.
  std::string id = random_uuid_v4();
  write_staged_user_id(path, id);
  return id;
}

FwResult<UpdateCheck> UpdateCoordinator::check_for_update() const {
  const std::string channel = practical_channel();
  const std::string id = staged_user_id();
  // The channel and the id are worked out before the network call, so .betaId may be written even
  // when the fetch fails.
  auto assets = source_->fetch_release_feed(channel, locator_.manifest, id);
  if (!assets) return std::unexpected(assets.error());
  // The lambda captures by reference and must not outlive this call.
  const PlanInputs inputs{locator_.manifest, channel, settings_.allow_downgrade,
                          [&] { return latest_local_full_package(locator_.packages_dir(), sleeper_); }};
  return plan_update(*assets, inputs);
}

FwStatus UpdateCoordinator::download_update(const UpdatePlan& plan, ProgressSender progress) const {
  return download_plan(plan, std::move(progress),
                       DownloadSetup{locator_.packages_dir(), locator_.updater_path(), *source_, sleeper_});
}

}  // namespace kelvane::framework
