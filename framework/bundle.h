#pragma once
// Release manifests (the installed "tw.version" file and the ".nuspec" entry of every package) and the
// full packages kept in a package directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors.h"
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

// TODO(bundle): parse_manifest, read_package_manifest, list_local_full_packages,
// latest_local_full_package are declared and built with the manifest reader.

}  // namespace kelvane::framework
