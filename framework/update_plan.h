#pragma once
// Deciding what to download: from a release list, the installed release and the newest local full
// package, pick the target full release and, when possible, the chain of delta packages leading to it.
// Pure apart from reading the local package's file size; no locks, no network.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/asset_record.h"
#include "framework/bundle.h"

namespace kelvane::framework {

struct UpdateSettings {
  std::optional<std::string> explicit_channel;  // overrides the installed manifest's channel
  bool allow_downgrade = false;
};

struct UpdatePlan {
  AssetRecord target;               // the full release to end up with
  std::optional<AssetRecord> base;  // the local full package the deltas start from
  std::vector<AssetRecord> deltas;  // ascending by version; empty when `base` is absent
  bool downgrade = false;           // the target is not newer than the installed version

  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

struct UpdateCheck {
  enum class Outcome { FeedEmpty, UpToDate, Available };
  Outcome outcome = Outcome::FeedEmpty;
  std::optional<UpdatePlan> plan;  // present exactly when `outcome` is Available

  static UpdateCheck feed_empty() { return {Outcome::FeedEmpty, std::nullopt}; }
  static UpdateCheck up_to_date() { return {Outcome::UpToDate, std::nullopt}; }
  static UpdateCheck available(UpdatePlan plan) { return {Outcome::Available, std::move(plan)}; }
};

// What the planner knows about this installation.
struct PlanInputs {
  const PackageManifest& installed;  // version and channel of the installed release
  const std::string& channel;        // the channel the release list was fetched for
  bool allow_downgrade = false;
  // Asked only when an upgrade is possible (listing opens every local package): the newest local
  // full package, if any.
  std::function<std::optional<LocalPackage>()> newest_local;
};

// The decision for one release list (in feed order). Asset types are matched against "Full" and
// "Delta" ignoring ASCII case; assets whose Version does not parse are ignored. Never fails.
UpdateCheck plan_update(const std::vector<AssetRecord>& assets, const PlanInputs& inputs);

// The release record standing for a local full package: its manifest's id, version text and notes,
// Type "Full", its file name, no hashes, and its file size (0 when its status cannot be read).
AssetRecord local_base_asset(const LocalPackage& local);

}  // namespace kelvane::framework
