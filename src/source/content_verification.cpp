/*
 * Checks a package file against the trusted content checksum for its name by looking up the
 * expected digest, recomputing the content tree from the file and comparing the two hexadecimal
 * texts.
 */
#include "src/source/content_verification.h"

#include "platform/digest.h"
#include "src/source/content_tree.h"

namespace kelvane {

Status verify_package_contents(const std::filesystem::path& path, const std::string& file_name,
                               const std::map<std::string, std::string>& content_trees, unsigned threads) {
  const auto expected = content_trees.find(file_name);
  if (expected == content_trees.end()) return fail("Missing trusted content checksum");
  ContentTreeOptions options;
  options.threads = threads;
  // Only the digest is compared, so listing the entries would cost memory for nothing.
  options.list_entries = false;
  auto tree = compute_content_tree(path, options);
  if (!tree) return std::unexpected(tree.error());
  // The feed's checksum is already known to be 64 hexadecimal characters; letter case is free.
  if (!hex_equal_ignoring_case(tree->digest, expected->second)) return fail("Package content checksum mismatch");
  return {};
}

}  // namespace kelvane
