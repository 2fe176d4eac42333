#pragma once
// Package file names: ID-VERSION-full.nupkg and ID-VERSION-delta.nupkg, within the rules the updater's
// feed check applies to every "FileName" (1 to 200 bytes of ASCII letters, digits, ".", "_", "-").

#include <string>
#include <string_view>

#include "framework/bundle.h"
#include "platform/error.h"

namespace kelvane::release {

enum class PackageKind { Full, Delta };

// The word the feed uses for the kind: "Full" or "Delta".
std::string_view kind_word(PackageKind kind);

// The file name for a package of `manifest`'s id and version. Fails when the result breaks the file-name
// rules, for instance for an id with a space or a version with build metadata ("+").
Result<std::string> package_file_name(const framework::PackageManifest& manifest, PackageKind kind);

// The kind a file name announces by its suffix ("-full.nupkg" or "-delta.nupkg"), or an error.
Result<PackageKind> kind_of_file_name(std::string_view file_name);

}  // namespace kelvane::release
