#pragma once
// Release manifests (the installed "tw.version" file and the ".nuspec" entry of every package) and the
// full packages kept in a package directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors.h"
#include "framework/misc.h"
#include "platform/semver.h"

namespace kelvane::framework {

struct PackageManifest {
  std::string id;
  Version version;
  std::string title;
  std::string authors;
  std::string description;
  std::string machine_architecture;
  std::string runtime_dependencies;
  std::string main_exe;
  std::string os;
  std::string os_min_version;
  std::string channel;
  std::string shortcut_locations;
  std::string shortcut_amuid;
  std::string release_notes;
  std::string release_notes_html;
  std::string splash_progress_color;

  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};

struct LocalPackage {
  std::filesystem::path path;
  PackageManifest manifest;
};

// Reads manifest XML. Only the innermost open element's local name (namespace prefixes ignored)
// decides which field a piece of text fills; a later piece replaces an earlier one. Adjacent character
// data is one piece, a CDATA section is a piece of its own, entities are expanded, whitespace-only
// text is ignored, nothing is trimmed. A malformed document ends reading without an error; the fields
// read so far are checked as usual. `title` defaults to `id`.
// Errors: Semver as soon as a version element's text does not parse; InvalidPackage with "Missing
// required manifest property: id" or "Missing required manifest property: version" (0.0.0 counts as
// missing).
FwResult<PackageManifest> parse_manifest(std::string_view xml);

// The manifest of one package file: the first entry (central-directory order) whose name ends in
// ".nuspec" (case-sensitive), read in full with its CRC-32 checked, decoded as UTF-8 and parsed.
// Opening the file is retried through `retry_file_operation`.
// Errors: Io (the file cannot be opened, the entry is not valid UTF-8), Zip (not a readable archive,
// the entry cannot be read), InvalidPackage "No .nuspec manifest found", `parse_manifest`'s errors.
FwResult<PackageManifest> read_package_manifest(const std::filesystem::path& package,
                                                const Sleeper& sleeper = sleep_for_real);

// The full packages ("*-full.nupkg") directly inside `packages_dir`, in ascending file-name order,
// with their manifests. Files that cannot be read as packages are skipped silently; a missing or
// unreadable directory gives an empty list. Never changes the directory.
std::vector<LocalPackage> list_local_full_packages(const std::filesystem::path& packages_dir,
                                                   const Sleeper& sleeper = sleep_for_real);

// The listed package with the greatest manifest version (the last listed among equal versions), or
// nothing when there is none.
std::optional<LocalPackage> latest_local_full_package(const std::filesystem::path& packages_dir,
                                                      const Sleeper& sleeper = sleep_for_real);

}  // namespace kelvane::framework
