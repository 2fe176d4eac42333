/*
 * Runs one update action under the update lock. run_update_action opens the context and takes the
 * lock, then sends apply and recover to run_handover. Every other action first asks the
 * coordinator for an update check: check reports through emit_release_result, and download runs
 * run_download. run_download checks space, saves a recovery copy of the installed version,
 * downloads with a progress printer, checks the package against the slot's envelope and writes the
 * Ready record. release_is_prepared and the apply hand-over read that record later.
 */
#include "src/update/update_actions.h"

#include "src/entry/events.h"
#include "src/source/content_verification.h"
#include "src/update/atomic_json.h"
#include "src/update/installer_handover.h"
#include "src/update/prepared_update.h"
#include "src/update/progress_printer.h"
#include "src/update/space_requirements.h"
#include "src/update/state_files.h"
#include "src/update/update_context.h"

namespace kelvane {

namespace fs = std::filesystem;

namespace {

void emit_release_result(const framework::UpdatePlan& plan, const UpdaterConfig& config,
                         bool contents_just_verified = false) {
  // prepared chooses "ready" over "available". bytes come from release_bytes, so a plan with
  // deltas reports the deltas' total.
  const bool prepared = release_is_prepared(plan, config, contents_just_verified);
  emit_event({{"event", "result"},
              {"state", prepared ? "ready" : "available"},
              {"version", plan.target.version},
              {"bytes", release_bytes(plan)}});
}

// Runs the framework's download with a progress printer beside it; the printer has printed everything
// and ended when this returns.
Status download_with_progress(const UpdateContext& context, const framework::UpdatePlan& plan, const fs::path& dir) {
  // The sender goes to the download and the receiver to the printer thread. The printer ends once
  // the sending end is gone and the channel is drained.
  auto [sender, receiver] = make_progress_channel();
  auto printer = start_progress_printer(std::move(receiver));
  // A printer that cannot start fails the action before anything is fetched.
  if (!printer) return std::unexpected(printer.error());
  append_update_log(dir, "download started");
  auto downloaded = context.coordinator->download_update(plan, std::move(sender));
  append_update_log(dir, "download manager returned");
  // The printer is waited for before the download's error is returned, so every progress line
  // comes before the error event the caller prints.
  printer->wait();
  if (!downloaded) return std::unexpected(downloaded.error().to_error());
  append_update_log(dir, "download succeeded");
  return {};
}

Status run_download(const UpdateContext& context, const framework::UpdatePlan& plan, const FreeSpaceProbe& probe) {
  const fs::path dir = update_cache_dir();
  // The directory is created first, so the free-space probe has a directory to measure.
  if (auto made = create_directory_tree(dir); !made) return made;
  // The target's full size is used even when deltas will be fetched. For example, a 100 MiB
  // package needs 464 MiB free (4 x 100 + 64).
  if (auto room = require_free_space(probe, dir, download_space_need(plan.target.size),
                                     "Not enough free disk space to prepare this update");
      !room) {
    return room;
  }
  // The installed version's package is saved for recovery before the download starts, and a
  // failure here stops the action.
  if (auto saved =
          save_recovery_copy(context.coordinator->installed_version_text(), *context.slot, *context.config, dir);
      !saved) {
    return saved;
  }
  if (auto downloaded = download_with_progress(context, plan, dir); !downloaded) return downloaded;

  // The package is checked against the feed verified from the slot's envelope, and that same
  // envelope is then written into the Ready record.
  auto envelope = context.slot->copy();
  if (!envelope) return fail("Missing signed feed");
  auto feed = verify_feed(*envelope, *context.config);
  if (!feed) return std::unexpected(feed.error());
  const fs::path package = dir / plan.target.file_name;
  if (auto verified = verify_package_contents(package, plan.target.file_name, feed->content_trees); !verified) {
    std::error_code ignored;
    // A package that fails verification is deleted and the verification error is returned; errors
    // from the removal are ignored.
    fs::remove(package, ignored);
    return verified;
  }
  // The record names plan.target.version, which release_is_prepared later compares with the
  // checked plan's target.
  if (auto written = write_json_atomically(ready_record_path(), Ready{std::move(*envelope), plan.target.version});
      !written) {
    return written;
  }
  append_update_log(dir, "signed package ready");
  // The package was checked against this very envelope's content tree above, under the update lock;
  // a second pass over a package of gigabytes would find the same.
  emit_release_result(plan, *context.config, true);
  return {};
}

}  // namespace

std::uint64_t release_bytes(const framework::UpdatePlan& plan) {
  // For example, deltas of 10 and 20 bytes give 30 whatever the target's size.
  if (plan.deltas.empty()) return plan.target.size;
  std::uint64_t total = 0;
  for (const auto& delta : plan.deltas) total = saturating_add(total, delta.size);
  return total;
}

bool release_is_prepared(const framework::UpdatePlan& plan, const UpdaterConfig& config,
                         bool contents_already_verified) {
  // A record that cannot be read or verified counts as not prepared, and so does one naming a
  // different target version.
  auto prepared = read_prepared_update(ready_record_path(), config);
  if (!prepared || prepared->asset.version != plan.target.version) return false;
  if (contents_already_verified) return true;
  // The package is looked up under the asset's file name in the current update cache directory.
  return verify_package_contents(update_cache_dir() / prepared->asset.file_name, prepared->asset.file_name,
                                 prepared->feed.content_trees)
      .has_value();
}

Status run_update_action(const std::string& action, const std::optional<std::string>& source,
                         std::optional<std::uint32_t> wait_pid, const FreeSpaceProbe& probe) {
  auto context = open_update_context(source);
  if (!context) return std::unexpected(context.error());
  // lock is held until this function returns, so it covers every action below, including the
  // check.
  auto lock = acquire_update_lock();
  if (!lock) return std::unexpected(lock.error());

  if (action == "apply") return run_handover(HandoverKind::Apply, *context, wait_pid, probe);
  if (action == "recover") return run_handover(HandoverKind::Recover, *context, wait_pid, probe);

  // Every action except apply and recover reaches the check, so an unknown name fails only when an
  // update is available.
  auto check = context->coordinator->check_for_update();
  if (!check) return std::unexpected(check.error().to_error());
  if (check->outcome != framework::UpdateCheck::Outcome::Available) {
    emit_event({{"event", "result"}, {"state", "current"}});
    return {};
  }
  const framework::UpdatePlan& plan = *check->plan;
  if (action == "check") {
    emit_release_result(plan, *context->config);
    return {};
  }
  if (action == "download") return run_download(*context, plan, probe);
  return fail("Unknown update action");
}

}  // namespace kelvane
