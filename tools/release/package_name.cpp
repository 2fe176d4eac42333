/*
 * Builds package file names from a manifest's id and version plus a kind suffix, rejecting any
 * result that breaks the length and character rules, and reads the kind back from the suffix
 * alone. Both directions use the same two suffix constants, so any name built here is recognised
 * by kind_of_file_name.
 */
#include "tools/release/package_name.h"

#include <algorithm>

namespace kelvane::release {

namespace {

constexpr std::string_view kFullSuffix = "-full.nupkg";
constexpr std::string_view kDeltaSuffix = "-delta.nupkg";

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string_view kind_word(PackageKind kind) { return kind == PackageKind::Full ? "Full" : "Delta"; }

Result<std::string> package_file_name(const framework::PackageManifest& manifest, PackageKind kind) {
  const std::string name = manifest.id + "-" + manifest.version.to_string() +
                           std::string(kind == PackageKind::Full ? kFullSuffix : kDeltaSuffix);
  // The whole name is checked, suffix included: an id "App" with a version printed as "1.0.0"
  // gives "App-1.0.0-full.nupkg", 20 allowed bytes, which passes.
  if (name.size() > 200 || !std::all_of(name.begin(), name.end(), allowed)) {
    return fail("Package file name " + name +
                " is not allowed: use at most 200 ASCII letters, digits, '.', '_' or '-' (no build metadata)");
  }
  return name;
}

Result<PackageKind> kind_of_file_name(std::string_view file_name) {
  if (file_name.ends_with(kFullSuffix)) return PackageKind::Full;
  if (file_name.ends_with(kDeltaSuffix)) return PackageKind::Delta;
  return fail("Package file name " + std::string(file_name) + " ends neither in -full.nupkg nor in -delta.nupkg");
}

}  // namespace kelvane::release
