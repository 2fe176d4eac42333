#pragma once
// The update coordinator: joins one installation to one release source. It answers whether a release
// newer than the installed one exists (and which packages lead to it), and brings that release into the
// installation's package directory.
//
// Created once and never changed afterwards; shared by reference counting. Its operations run on the
// caller's thread and block (network, file system, the native updater).

#include <memory>
#include <optional>
#include <string>

#include "framework/download.h"
#include "framework/errors.h"
#include "framework/locator.h"
#include "framework/misc.h"
#include "framework/release_source.h"
#include "framework/update_plan.h"
#include "platform/channel.h"

namespace kelvane::framework {

class UpdateCoordinator {
 public:
  // Loads the installation from `paths` when given (`load_install`), else locates it from the running
  // executable (`locate_install`). No settings means no explicit channel and no downgrades. `sleeper`
  // does the waiting between retried file operations (tests replace it).
  // Errors: the locator's, unchanged; `source` is released with them.
  static FwResult<std::shared_ptr<UpdateCoordinator>> create(std::unique_ptr<ReleaseSource> source,
                                                             std::optional<UpdateSettings> settings = std::nullopt,
                                                             std::optional<InstallPaths> paths = std::nullopt,
                                                             Sleeper sleeper = sleep_for_real);

  const InstallLocator& locator() const { return locator_; }
  const UpdateSettings& settings() const { return settings_; }

  // The installed manifest's version as canonical text ("1.2.3-rc.1+b5").
  std::string installed_version_text() const;

  // The explicit channel if set, else the installed manifest's channel; "osx" when that text is empty.
  std::string practical_channel() const;

  // The per-user staged-rollout id kept in packages_dir/.betaId: its whole content when it reads as
  // UTF-8 (unchanged, not validated), else a new random version-4 UUID, written there (0666, no
  // newline) when possible. Never fails.
  std::string staged_user_id() const;

  // Asks the source for the release list of the practical channel and plans the update: FeedEmpty
  // (no usable full release), UpToDate, or Available with the target, and the local base and delta
  // chain when the package directory holds an older full package and the feed has a delta for the
  // target's version. Downgrades (and same-version channel switches) only when allowed.
  // Errors: the source's, unchanged.
  FwResult<UpdateCheck> check_for_update() const;

  // Brings the plan's target into the package directory (see `download_plan`); `progress` is gone
  // when this returns.
  FwStatus download_update(const UpdatePlan& plan, ProgressSender progress) const;

 private:
  UpdateCoordinator(InstallLocator locator, UpdateSettings settings, std::unique_ptr<ReleaseSource> source,
                    Sleeper sleeper)
      : locator_(std::move(locator)),
        settings_(std::move(settings)),
        source_(std::move(source)),
        sleeper_(std::move(sleeper)) {}

  InstallLocator locator_;
  UpdateSettings settings_;
  std::unique_ptr<ReleaseSource> source_;
  Sleeper sleeper_;
};

}  // namespace kelvane::framework
