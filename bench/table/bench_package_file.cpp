// usage: bench_package_file FILE SHA256
// Checks FILE's size and SHA-256 the way a downloaded package is checked, and prints the digest (as
// `openssl dgst -sha256 -r` prints it, without the file name) when it matches.
#include <cstdio>
#include <filesystem>
#include <string>

#include "framework/asset_record.h"
#include "src/source/package_file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_package_file FILE SHA256\n");
    return 2;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(argv[1], ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  kelvane::framework::AssetRecord asset;
  asset.size = size;
  asset.sha256 = argv[2];
  if (auto checked = kelvane::verify_package_file(argv[1], asset); !checked) {
    std::fprintf(stderr, "%s\n", checked.error().render().c_str());
    return 1;
  }
  std::printf("%s\n", argv[2]);
  return 0;
}
