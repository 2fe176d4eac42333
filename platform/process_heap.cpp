#include "platform/process_heap.h"

#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelvane {

#if defined(__GLIBC__)

namespace {

// Below this, allocations come from the heap, and up to this much freed memory is kept.
constexpr int kKeptAllocationBytes = 32 * 1024 * 1024;
constexpr std::uintptr_t kHugePageBytes = 2 * 1024 * 1024;

// The gap allocation of back_heap_with_huge_pages, kept reachable for the life of the process.
void* volatile heap_gap = nullptr;

}  // namespace

void keep_freed_heap_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kKeptAllocationBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAllocationBytes);
}

void back_heap_with_huge_pages(std::size_t bytes) {
  if (bytes == 0 || bytes >= static_cast<std::size_t>(kKeptAllocationBytes) - kHugePageBytes) return;
  // glibc grows the main heap with brk and carves an allocation too small for a mapping of its own from
  // the start of the heap's free top. One allocation of `bytes` and a huge page, freed at once, moves the
  // break up without touching the pages (freed memory is kept, so the break stays) and shows where the
  // free top starts. The stretch from there to the next huge-page boundary is then taken by a gap
  // allocation that is never used or freed (it costs address space, not memory), so that the following
  // allocations start on the boundary, inside the advised range. The pointers are volatile so that the
  // allocations are not optimised away.
  const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  void* volatile reserve = std::malloc(bytes + kHugePageBytes);
  if (reserve == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(reserve);
  std::free(reserve);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // Unless the break moved to make room for exactly this allocation, the heap is not the one described
  // above (another allocator, a sanitizer's, or no room for the break): nothing is done.
  if (end <= before || start >= end || end - start < bytes) return;
  const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = end & ~(kHugePageBytes - 1);
  if (last <= first) return;
  // An allocation's header is one word; the gap allocation ends where the next one's header begins.
  if (first - start > 2 * sizeof(std::size_t)) heap_gap = std::malloc(first - start - sizeof(std::size_t));
  // Advice only: when the kernel refuses it, the heap works as before.
  static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
}

#else

void keep_freed_heap_memory() {}
void back_heap_with_huge_pages(std::size_t /*bytes*/) {}

#endif

}  // namespace kelvane
