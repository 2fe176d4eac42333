#pragma once
// Installing a full package as an application bundle, so that a crash at any moment leaves either the
// old bundle or the new one in place, never a mix.
//
// The package is checked before the bundle is touched: every entry readable (stored or deflate, not
// encrypted), no unsafe name ("/" first, "\", NUL, "." or ".." segments), no name twice, no entry whose
// path passes through a symbolic-link entry, and every link's target relative and, followed through the
// package's other links, inside the "lib/app/" tree. The new bundle is built beside the old one from the
// "lib/app/" tree (CRC-32 and size of every file checked as it is written, files and folders flushed to
// stable storage), with the package's manifest entry as Contents/Resources/tw.version, and then swapped
// in: an atomic exchange of the two folders where the file system offers one, else two renames. The
// old bundle is removed afterwards. A bundle path reached through a symbolic link is installed where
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

// Errors: the ZIP reader's and the file system's; "Unsafe package entry", "Duplicate package entry",
// "Package entry size mismatch", "Invalid checksum", "No .nuspec manifest found" and the manifest
// reader's, each with the entry's name as cause where there is one. On any error the bundle is as it
// was and the half-built one is removed.
Result<InstalledPackage> install_package(const std::filesystem::path& package, const std::filesystem::path& root);

}  // namespace kelvane::installer
