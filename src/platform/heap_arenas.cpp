#include "platform/heap_arenas.h"

#include <malloc.h>

namespace brimvale::platform {

void limit_heap_arenas() { (void)::mallopt(M_ARENA_MAX, kHeapArenas); }

}  // namespace brimvale::platform
