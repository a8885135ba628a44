/*
 * Sizes the allocator's arena cap from the online CPU count.
 */
#include "platform/malloc_arenas.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

namespace vyx {

int limit_malloc_arenas() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // A failed sysconf gives -1, which becomes 2.
  const int arenas = static_cast<int>(std::clamp(cpus, 2L, 1024L));
  return ::mallopt(M_ARENA_MAX, arenas) == 1 ? arenas : 0;
}

}  // namespace vyx
