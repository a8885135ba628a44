// The C library's allocator arenas: how many the process keeps.
#pragma once

namespace vyx {

// Caps the allocator's arenas at one per online CPU (at least two). By default each thread that meets a busy
// arena gets one of its own, up to eight per CPU, and every arena keeps the high-water mark of what its
// threads once held: a long-running server with many short-lived threads grows for hours on memory that is
// free. No more threads than CPUs allocate at one moment, so one arena per CPU keeps them from waiting on
// each other. Call before the threads start. The cap set, or 0 when the allocator refused it.
int limit_malloc_arenas();

}  // namespace vyx
