#pragma once
// The C library's heap: by default every thread that allocates may get an arena of its own, and the
// memory a large answer once took stays with the arena of the thread that read it. With the worker
// threads and the blocking pool taking turns, the process then grows with each large answer read on
// another thread. A small, fixed number of arenas keeps freed memory where the next answer finds it.

namespace brimvale::platform {

inline constexpr int kHeapArenas = 1;

// Called once at start, before the first thread: later arenas are bounded, existing ones stay. Where
// MALLOC_ARENA_MAX is set, the C library has read it and it is left as it is.
void limit_heap_arenas();

}  // namespace brimvale::platform
