#pragma once
// Delta packages: what turns one full package into the next.
//
// A delta package (ID-VERSION-delta.nupkg, ID and VERSION of the new package) is a ZIP archive holding
//   - every entry of the new package that the old one lacks or has differently (other content, other
//     host system or external attributes, file turned directory or back), as it is in the new package:
//     same name, same attributes, same compressed data; or, for a file the old package has too and
//     when it is smaller, a patch entry of the same name instead: the new content as one zstd frame
//     made with the old content as reference (see entry_patch.h), stored;
//   - the entry "kelvane-delta.json", a JSON object:
//       "Format": 1 when the delta has no patch entry, else 2,
//       "BaseContentTree": content tree digest of the old package (lower-case hexadecimal),
//       "ContentTree": content tree digest of the new package,
//       "Removed": names of the old package's entries that the new one does not have, in the old
//                  package's central-directory order,
//       "Patched" (format 2 only): one object per patch entry, in the delta's order: "Name", and what
//                  the rebuilt entry must be: "HostSystem", "ExternalAttributes", "Size", "CRC32"
//                  (numbers) and "SHA256" (lower-case hexadecimal).
// Applying it to the old package gives the entries of the old package in their order, each changed one
// taken from the delta in its place (a patched one rebuilt from the old content and deflated) and the
// removed ones left out, followed by the delta's new entries in its order; the result has the content
// tree digest "ContentTree". Entries the delta leaves alone are copied as their compressed bytes.

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kelvane::release {

inline constexpr std::string_view kDeltaManifestName = "kelvane-delta.json";

// Writes the delta from `old_package` to `new_package` into `output_dir` and returns its path. Both
// packages must be full packages of the same id, the new one of a greater version; both must pass the
// content checks (safe names, no duplicates, sound content); the new one may not hold an entry named
// kelvane-delta.json.
Result<std::filesystem::path> make_delta(const std::filesystem::path& old_package,
                                         const std::filesystem::path& new_package,
                                         const std::filesystem::path& output_dir);

// Applies `deltas` in order to `old_package` and writes the resulting full package to `output`. Each
// delta's "BaseContentTree" must be the content tree of what it is applied to (the old package, then
// the previous delta's "ContentTree"), and the written package must have the last delta's "ContentTree",
// checked by reading it back; a package that fails the check is removed. `output` may not be one of the
// inputs. A patch is checked while it is rebuilt (size, CRC-32, SHA-256, window); a delta that fails any
// check leaves no output. Work files go, unnamed, into the output's folder.
Status apply_delta(const std::filesystem::path& old_package, const std::vector<std::filesystem::path>& deltas,
                   const std::filesystem::path& output);

}  // namespace kelvane::release
