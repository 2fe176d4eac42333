/*
 * Chooses what an update downloads from a release list. plan_update keeps the Full assets whose
 * version parses, takes the greatest and compares it with the installed version. A newer target
 * goes to upgrade_plan, which asks for the newest local package and builds a delta chain from it
 * only when some delta's version equals the target's; otherwise, and for downgrades or
 * same-version channel switches, the plan is the full target alone. local_base_asset turns the
 * local package into the record that serves as the chain's base.
 */
#include "framework/update_plan.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "platform/semver.h"

namespace kelvane::framework {
namespace {

// Only A to Z are folded, so bytes outside ASCII must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

struct ParsedAsset {
  const AssetRecord* asset;
  Version version;
};

// The records point into `assets`, which must outlive the result. Assets with unparsable versions
// are dropped, and feed order is kept.
std::vector<ParsedAsset> parsed_of_type(const std::vector<AssetRecord>& assets, std::string_view type) {
  std::vector<ParsedAsset> out;
  for (const auto& asset : assets) {
    if (!equals_ignoring_ascii_case(asset.type, type)) continue;
    auto version = parse_version(asset.version);
    if (version) out.push_back({&asset, std::move(*version)});
  }
  return out;
}

UpdatePlan full_only(const AssetRecord& target, bool downgrade) { return {target, std::nullopt, {}, downgrade}; }

// Example: local 1.0, target 1.3, deltas 0.9, 1.3, 1.1, 1.4, 1.2 give the chain 1.1, 1.2, 1.3.
// With no delta at exactly 1.3, the full package is downloaded.
UpdatePlan upgrade_plan(const std::vector<AssetRecord>& assets, const ParsedAsset& latest, const PlanInputs& inputs) {
  auto local = inputs.newest_local ? inputs.newest_local() : std::nullopt;
  // newest_local is only called on this path; when it is unset or finds nothing, the full target
  // alone is planned.
  if (!local) return full_only(*latest.asset, false);

  std::vector<ParsedAsset> deltas = parsed_of_type(assets, "Delta");
  bool reaches_latest =
      std::any_of(deltas.begin(), deltas.end(), [&](const ParsedAsset& d) { return d.version == latest.version; });
  if (!reaches_latest) return full_only(*latest.asset, false);

  const Version& base_version = local->manifest.version;
  std::erase_if(deltas,
                [&](const ParsedAsset& d) { return !(d.version > base_version && d.version <= latest.version); });
  // Stable, so deltas of equal version keep their feed order.
  std::stable_sort(deltas.begin(), deltas.end(),
                   [](const ParsedAsset& a, const ParsedAsset& b) { return a.version < b.version; });

  UpdatePlan plan{*latest.asset, local_base_asset(*local), {}, false};
  for (const auto& d : deltas) plan.deltas.push_back(*d.asset);
  return plan;
}

}  // namespace

UpdateCheck plan_update(const std::vector<AssetRecord>& assets, const PlanInputs& inputs) {
  if (assets.empty()) return UpdateCheck::feed_empty();

  std::optional<ParsedAsset> latest;
  for (auto& full : parsed_of_type(assets, "Full")) {
    // Strictly greater only: among equal versions the first in feed order stays.
    if (!latest || full.version > latest->version) latest = std::move(full);
  }
  // Non-empty feeds whose Full versions all fail to parse also count as empty.
  if (!latest) return UpdateCheck::feed_empty();

  const Version& current = inputs.installed.version;
  if (latest->version > current) return UpdateCheck::available(upgrade_plan(assets, *latest, inputs));
  // An older target is offered only when downgrades are allowed, and is flagged as a downgrade.
  if (latest->version < current) {
    return inputs.allow_downgrade ? UpdateCheck::available(full_only(*latest->asset, true)) : UpdateCheck::up_to_date();
  }
  // Same version: reinstalling it only makes sense when switching to another channel.
  if (inputs.allow_downgrade && inputs.channel != inputs.installed.channel) {
    return UpdateCheck::available(full_only(*latest->asset, true));
  }
  return UpdateCheck::up_to_date();
}

AssetRecord local_base_asset(const LocalPackage& local) {
  std::error_code ec;
  auto size = std::filesystem::file_size(local.path, ec);
  AssetRecord base;
  base.package_id = local.manifest.id;
  base.version = local.manifest.version.to_string();
  base.type = "Full";
  base.file_name = local.path.filename().string();
  // A failed size read yields 0 instead of an error, so building the record never fails.
  base.size = ec ? 0 : size;
  base.notes_markdown = local.manifest.release_notes;
  base.notes_html = local.manifest.release_notes_html;
  return base;
}

}  // namespace kelvane::framework
