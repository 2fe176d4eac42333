#pragma once
// Packing an application folder into a full package: the manifest entry "ID.nuspec" first, then every
// directory, file and symbolic link of the folder under "lib/app/", in ascending byte order of their
// paths, with their Unix modes and a fixed timestamp. The same folder and fields give the same bytes.

#include <filesystem>
#include <functional>

#include "platform/error.h"
#include "tools/release/manifest_xml.h"

namespace kelvane::release {

struct PackRequest {
  std::filesystem::path app_dir;         // the application folder
  std::filesystem::path output_dir;      // where ID-VERSION-full.nupkg is written (replaced if present)
  ManifestFields manifest;               // must hold id and version
  std::function<void(double)> progress;  // fraction written, while the archive is written
};

// Writes the package and returns its path. Fails before writing anything on a manifest the framework
// would not read, a file name the feed would refuse, a missing or unreadable folder, a path that is not
// UTF-8 or would be an unsafe entry name, anything but directories, regular files and symbolic links, a
// link whose target is absolute or leads out of the folder, and set-user-ID or set-group-ID bits.
Result<std::filesystem::path> pack_package(const PackRequest& request);

}  // namespace kelvane::release
