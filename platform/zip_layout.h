#pragma once
// Whether a package's layout is safe to verify and to extract: the one decision shared by content
// verification, the release tool and the installer. It works on an archive that ZipArchive::open has
// already accepted, so every name is its stored bytes and agrees with its local header (see
// zip_archive.h for the structural checks that run on opening).

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/zip_archive.h"

namespace kelvane {

// A name containing a backslash or a NUL byte, beginning with "/", or with a segment (split at "/")
// equal to "." or "..". Empty segments, as in "a//b" or "dir/", and the empty name are not unsafe.
bool is_unsafe_entry_name(std::string_view name);

// A name that is not empty and ends with "/" (or a backslash, as some tools write): a directory entry.
bool is_zip_directory_name(std::string_view name);

// Unix file-type bits of an entry's mode (the high 16 bits of its external attributes).
inline constexpr std::uint32_t kZipModeTypeMask = 0170000;
inline constexpr std::uint32_t kZipModeSymlink = 0120000;

struct PackageLayout {
  // Every entry's central-directory index, ascending by name (plain byte order).
  std::vector<std::uint32_t> by_name;
};

// Checks every entry in central-directory order, the first failure ending the call:
//   an entry that cannot be read (compression other than stored or deflate: "Unsupported compression
//     method N"; "Encrypted ZIP entries are not supported"), an unsafe name ("Unsafe package entry"), a
//     name seen before ("Duplicate package entry"), in that order for each entry;
// then the symbolic links (entries whose mode has the link type), whose targets are their content,
// first every entry's path against the links, then each link's target:
//   "Package entry inside a symbolic link: NAME"    an entry whose path, empty segments aside, passes
//                                                    through a link entry or is that link's path again
//   "Package link points outside lib/app/: NAME"     a target that is absolute or, resolved from the
//                                                    link's folder, steps out of lib/app/ at any point
//   "Package link target is invalid: NAME"           an empty target, a NUL byte, or over 1024 bytes
//   the reader's errors for a link whose content cannot be read.
// Only link entries' content is read. Memory: four bytes per entry plus the link paths.
Result<PackageLayout> check_package_layout(const ZipArchive& archive);

}  // namespace kelvane
