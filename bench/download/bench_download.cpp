// Two measurements for bench/download/run.sh, each printing its wall time:
//   bench_download BASE_URL FILE_NAME SIZE SHA256 DESTINATION
//     downloads one package with SignedFeedSource::download_asset, from scratch (any resume file and
//     destination of an earlier run are removed first, so every run is a whole download);
//   bench_download verify FILE SIZE SHA256
//     checks FILE with the framework's verify_downloaded_file, as the framework does after a download.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "framework/download.h"
#include "src/source/signed_feed_source.h"

namespace {

kelvane::framework::AssetRecord asset_of(const char* file_name, const char* size, const char* sha256) {
  kelvane::framework::AssetRecord asset;
  asset.file_name = file_name;
  asset.size = std::strtoull(size, nullptr, 10);
  asset.sha256 = sha256;
  return asset;
}

// Runs `operation` (returning a framework result), then prints "`done` N bytes in T s", or the error.
template <typename Operation>
int timed(const char* done, std::uint64_t size, Operation operation) {
  const auto start = std::chrono::steady_clock::now();
  auto result = operation();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "failed: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("%s %llu bytes in %.3f s\n", done, static_cast<unsigned long long>(size), elapsed.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "verify") == 0) {
    const auto asset = asset_of(argv[2], argv[3], argv[4]);
    return timed("verified", asset.size, [&] { return kelvane::framework::verify_downloaded_file(argv[2], asset); });
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s BASE_URL FILE_NAME SIZE SHA256 DESTINATION\n       %s verify FILE SIZE SHA256\n",
                 argv[0], argv[0]);
    return 2;
  }
  const auto asset = asset_of(argv[2], argv[3], argv[4]);
  const std::filesystem::path destination = argv[5];
  std::error_code ignored;
  std::filesystem::remove(destination, ignored);
  std::filesystem::remove(destination.parent_path() / (asset.file_name + ".resume"), ignored);

  kelvane::SignedFeedSource source(argv[1], std::make_shared<const kelvane::UpdaterConfig>(),
                                   kelvane::make_envelope_slot());
  return timed("downloaded", asset.size, [&] { return source.download_asset(asset, destination, std::nullopt); });
}
