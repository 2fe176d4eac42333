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

}  // namespace

void keep_freed_heap_memory() {
  ::mallopt(M_MMAP_THRESHOLD, kKeptAllocationBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptAllocationBytes);
}

void back_heap_with_huge_pages(std::size_t bytes) {
  if (bytes == 0 || bytes >= static_cast<std::size_t>(kKeptAllocationBytes)) return;
  // glibc grows the main heap with brk. One allocation of `bytes`, freed at once, moves the break up by
  // at least that much without touching the pages (freed memory is kept, so the break stays); the whole
  // huge pages in the new range are then advised. The pointer is volatile so that the allocation and
  // its release are not optimised away.
  const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  void* volatile reserve = std::malloc(bytes);
  std::free(reserve);
  const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t first = (before + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t last = after & ~(kHugePageBytes - 1);
  // When the heap could not grow in place (or the kernel refuses the advice) nothing changes.
  if (last > first) static_cast<void>(::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE));
}

#else

void keep_freed_heap_memory() {}
void back_heap_with_huge_pages(std::size_t /*bytes*/) {}

#endif

}  // namespace kelvane
