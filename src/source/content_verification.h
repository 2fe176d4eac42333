#pragma once
// The last check before a package is recorded as prepared, saved as the recovery copy or handed to the
// native installer: every file inside it against the content checksum of the verified feed.

#include <filesystem>
#include <map>
#include <string>

#include "platform/error.h"

namespace kelvane {

// Recomputes the package's content tree digest (src/source/content_tree.h) and compares it, ignoring
// letter case, with content_trees[file_name] (the "ContentTrees" of a Feed returned by verify_feed).
// Errors, the first one met ending the call:
//   "Missing trusted content checksum"   no entry for file_name; the file is not opened
//   the file system's or the ZIP reader's error when the file cannot be opened or read as an archive
//   "Unsafe package entry", "Duplicate package entry", "Invalid checksum", "Package entry size mismatch"
//     and the reader's errors for entries it cannot decompress (see content_tree.h)
//   "Package content checksum mismatch"  the digest differs
// The file is only read. `threads` hash entries in parallel (0: one per processor) with the same result
// and the same first failure as one thread; they have ended when the call returns.
Status verify_package_contents(const std::filesystem::path& path, const std::string& file_name,
                               const std::map<std::string, std::string>& content_trees, unsigned threads = 0);

}  // namespace kelvane
