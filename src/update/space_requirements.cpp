/*
 * Computes the saturating space needs, and compares them with a probe's free-space figure.
 */
#include "src/update/space_requirements.h"

#include <limits>

namespace kelvane {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // a is compared with max - b before adding, so no sum can wrap: a = max - 1 and b = 5 give max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t download_space_need(std::uint64_t package_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max / 4 tells whether multiplying by 4 would overflow; above that bound the
  // need is the maximum.
  const std::uint64_t fourfold = package_size > kMax / 4 ? kMax : package_size * 4;
  return saturating_add(fourfold, kSpaceMargin);
}

std::uint64_t install_space_need(std::uint64_t uncompressed_total) {
  return saturating_add(kSpaceMargin, uncompressed_total);
}

Status require_free_space(const FreeSpaceProbe& probe, const std::filesystem::path& dir, std::uint64_t need,
                          const std::string& shortage_message) {
  auto free = probe(dir);
  if (!free) return std::unexpected(free.error());
  if (*free < need) return fail(shortage_message);
  return {};
}

}  // namespace kelvane
