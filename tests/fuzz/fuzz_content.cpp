// Content verification on arbitrary archive bytes: the content tree is computed with one thread, and
// whatever digest one thread certifies, four threads certify too through verify_package_contents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_file.h"
#include "src/source/content_tree.h"
#include "src/source/content_verification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kelvane::fuzz::ScratchFile file;
  const auto& path = file.hold(data, size);
  auto tree = kelvane::compute_content_tree(path, {.threads = 1, .progress = {}});
  if (!tree) return 0;
  for (const auto& entry : tree->entries) {
    if (kelvane::is_unsafe_entry_name(entry.name)) std::abort();
  }
  const std::map<std::string, std::string> trees{{"p.zip", tree->digest}};
  if (!kelvane::verify_package_contents(path, "p.zip", trees, 4)) std::abort();
  return 0;
}
