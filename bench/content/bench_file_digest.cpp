// Whole-file verification of a downloaded package, as the updater and the framework do it, to set
// beside `openssl dgst -sha256` on the same file (bench/content/run.sh).
// usage: bench_file_digest PACKAGE SHA256 updater|framework
//   updater    verify_package_file: size and SHA-256 (the release source's check)
//   framework  verify_downloaded_file: size, SHA-256 and SHA-1 in one pass (the framework's check)

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/download.h"
#include "src/source/package_file.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_file_digest PACKAGE SHA256 updater|framework\n");
    return 2;
  }
  struct stat st {};
  if (::stat(argv[1], &st) != 0) return 2;
  kelvane::framework::AssetRecord asset;
  asset.file_name = argv[1];
  asset.sha256 = argv[2];
  asset.size = static_cast<std::uint64_t>(st.st_size);
  if (std::strcmp(argv[3], "framework") == 0) {
    auto verified = kelvane::framework::verify_downloaded_file(argv[1], asset);
    if (!verified) {
      std::fprintf(stderr, "%s\n", verified.error().to_error().render().c_str());
      return 1;
    }
  } else {
    auto verified = kelvane::verify_package_file(argv[1], asset);
    if (!verified) {
      std::fprintf(stderr, "%s\n", verified.error().render().c_str());
      return 1;
    }
  }
  std::printf("%s\n", argv[2]);
  return 0;
}
