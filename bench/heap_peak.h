// Counts the heap a benchmark program holds, so a pass can report the most it held at once.
// Replacing the global allocation functions is allowed once per program: include this header from
// the one source file of a benchmark that reports heap use, and from nowhere else.

#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace brimvale::bench {

inline std::atomic<std::size_t> g_live_bytes{0};
inline std::atomic<std::size_t> g_peak_bytes{0};

inline void note_allocation(void* pointer) {
  if (pointer == nullptr) return;
  const std::size_t size = malloc_usable_size(pointer);
  const std::size_t live = g_live_bytes.fetch_add(size) + size;
  std::size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

// The most heap held at once, beyond what was held when the window opened.
class HeapPeak {
 public:
  HeapPeak() : base_(g_live_bytes.load()) { g_peak_bytes.store(base_); }
  std::size_t bytes() const { return g_peak_bytes.load() - base_; }

 private:
  std::size_t base_;
};

}  // namespace brimvale::bench

void* operator new(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  brimvale::bench::note_allocation(pointer);
  return pointer;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* pointer) noexcept {
  if (pointer == nullptr) return;
  brimvale::bench::g_live_bytes.fetch_sub(malloc_usable_size(pointer));
  std::free(pointer);
}
void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }
