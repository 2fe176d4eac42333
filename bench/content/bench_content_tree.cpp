// Prints the content tree digest of a package, computed as the updater does before it installs one.
// usage: bench_content_tree PACKAGE [THREADS]   (THREADS 0, the default, means one per processor)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/source/content_tree.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_content_tree PACKAGE [THREADS]\n");
    return 2;
  }
  kelvane::ContentTreeOptions options;
  options.threads = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  options.list_entries = false;  // as verification does: the digest only
  auto tree = kelvane::compute_content_tree(argv[1], options);
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().render().c_str());
    return 1;
  }
  std::printf("%s\n", tree->digest.c_str());
  return 0;
}
