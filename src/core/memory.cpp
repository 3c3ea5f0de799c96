#include "core/memory.h"

#include <malloc.h>

#include <mutex>

namespace murmelo::core {

void keep_freed_memory_for_reuse() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Setting either value also stops glibc from adjusting both as it goes; both are set together so
    // large blocks neither go to mmap per call nor get trimmed off the heap after every free.
    constexpr int kHeapBlockLimit = 8 << 20;
    constexpr int kKeptFreeHeap = 64 << 20;
    mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
    mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
    // One heap for every thread. A thread's own heap gives back the free memory at its end only when that
    // passes the limit above, and a trim reaches only the first heap's end: a decoding thread's heap kept
    // what its longest decode took, all day, and grew on.
    mallopt(M_ARENA_MAX, 1);
  });
}

void return_freed_memory() { malloc_trim(0); }

}  // namespace murmelo::core
