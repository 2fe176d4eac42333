// Downloads one package with SignedFeedSource::download_asset, from scratch, and prints the wall time.
// Usage: bench_download BASE_URL FILE_NAME SIZE SHA256 DESTINATION
// Any resume file and destination of an earlier run are removed first, so every run is a whole download.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "src/source/signed_feed_source.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s BASE_URL FILE_NAME SIZE SHA256 DESTINATION\n", argv[0]);
    return 2;
  }
  kelvane::framework::AssetRecord asset;
  asset.file_name = argv[2];
  asset.size = std::strtoull(argv[3], nullptr, 10);
  asset.sha256 = argv[4];
  const std::filesystem::path destination = argv[5];
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  std::filesystem::remove(destination.parent_path() / (asset.file_name + ".resume"), ignored);

  kelvane::SignedFeedSource source(argv[1], std::make_shared<const kelvane::UpdaterConfig>(),
                                   kelvane::make_envelope_slot());
  const auto start = std::chrono::steady_clock::now();
  auto done = source.download_asset(asset, destination, std::nullopt);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!done) {
    std::fprintf(stderr, "download failed: %s\n", done.error().display().c_str());
    return 1;
  }
  std::printf("downloaded %llu bytes in %.3f s\n", static_cast<unsigned long long>(asset.size), elapsed.count());
  return 0;
}
