#pragma once
// Installing a full package as an application bundle, so that a crash at any moment leaves either the
// old bundle or the new one in place, never a mix.
//
// The package is checked before the bundle is touched: opening it refuses a structure other extractors
// could read differently (zip_archive.h); then its layout (check_package_layout: readable entries, safe
// and unique names, nothing inside a link, link targets inside "lib/app/"), and every link once more
// followed through the package's other links, so that two links cannot leave the tree together.
//
// The new bundle is built beside the old one from the "lib/app/" tree (CRC-32 and size of every file
// checked as it is written; files and folders flushed to stable storage; permission bits kept, set-id
// and sticky bits dropped), with the package's manifest entry as Contents/Resources/tw.version, and then
// swapped in: an atomic exchange of the two folders where the file system offers one, else two renames.
// The old bundle is removed afterwards. A bundle path reached through a symbolic link is installed where
// the link points.
//
// Memory stays flat: file contents are streamed in 64 KiB blocks. Runs on the caller's thread.

#include <filesystem>
#include <string>

#include "platform/error.h"

namespace kelvane::installer {

struct InstalledPackage {
  std::string version;  // the package manifest's version, canonical text
  bool fresh = false;   // there was no bundle before
};

// Errors: the ZIP reader's (opening, "Invalid checksum" with the entry's name before it), the layout
// check's, "Package link points outside lib/app/: NAME", "Package entry size mismatch: NAME", "No .nuspec
// manifest found", the manifest reader's, and the file system's. On any error the bundle is as it was
// and the half-built one is removed.
Result<InstalledPackage> install_package(const std::filesystem::path& package, const std::filesystem::path& root);

}  // namespace kelvane::installer
