#pragma once
// Allocator settings for this program's short runs, which read a few large records (a signed feed of
// hundreds of kilobytes, its decoded payload, the records read from it) one after another and exit.
// Both calls are settings only: nothing fails, and on a system without the feature they do nothing.

#include <cstddef>

namespace kelvane {

// Freed heap memory is kept for the next allocation instead of being handed back to the kernel, and
// buffers up to that size come from the heap rather than from mappings of their own, so a buffer freed
// and a buffer allocated next reuse pages already in place. Call once, before threads start.
void keep_freed_heap_memory();

// Makes the next `bytes` of the heap come in transparent huge pages where the kernel offers them on
// request: one page fault then maps 2 MiB instead of 4 KiB. Page faults are the larger part of the time
// a run spends reading its records on some virtual machines. Resident memory may grow by up to one
// huge page beyond what is touched. Call after `keep_freed_heap_memory`, before threads start.
void back_heap_with_huge_pages(std::size_t bytes);

}  // namespace kelvane
