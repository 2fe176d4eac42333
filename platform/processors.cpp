#include "platform/processors.h"

#if !defined(__APPLE__)
#include <sched.h>
#endif

#include <algorithm>
#include <thread>

namespace kelvane {

unsigned usable_processors() {
  const unsigned online = std::max(1u, std::thread::hardware_concurrency());
#if defined(__APPLE__)
  return online;
#else
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // A machine with more processors than the set can hold fails here: every online one is then usable.
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return online;
  return static_cast<unsigned>(std::clamp(CPU_COUNT(&allowed), 1, static_cast<int>(online)));
#endif
}

}  // namespace kelvane
