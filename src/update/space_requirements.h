#pragma once
// Room needed on the update cache directory's file system before downloading or installing a release.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/free_space.h"

namespace kelvane {

inline constexpr std::uint64_t kSpaceMargin = 67108864;  // 64 MiB

// 4 x the full package's size + 64 MiB, saturating at the largest 64-bit value.
std::uint64_t download_space_need(std::uint64_t package_size);

// 64 MiB + the sum of the archive entries' uncompressed sizes, saturating.
std::uint64_t install_space_need(std::uint64_t uncompressed_total);

// a + b, saturating.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Fails with `shortage_message` when `probe` reports fewer than `need` bytes free in `dir` (exactly
// `need` is enough), or with the probe's system error.
Status require_free_space(const FreeSpaceProbe& probe, const std::filesystem::path& dir, std::uint64_t need,
                          const std::string& shortage_message);

}  // namespace kelvane
