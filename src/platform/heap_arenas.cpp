#include "platform/heap_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace brimvale::platform {

void limit_heap_arenas() {
  // A number set in the environment is the C library's own setting, and holds.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)::mallopt(M_ARENA_MAX, kHeapArenas);
}

}  // namespace brimvale::platform
