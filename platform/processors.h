#pragma once
// How many processors this process may run on: the threads worth starting for work that scales with
// them. On Linux that is the process's CPU affinity (a `taskset`, a cpuset or a container may grant fewer
// processors than the machine has: more threads than that only take turns on the same processors, and
// work handed between them is pure cost); elsewhere, every online processor. Always at least 1.
//
// Threads: any.

namespace kelvane {

unsigned usable_processors();

}  // namespace kelvane
