#include "base/memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvel::base {

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);  // every arena, and free pages inside the heap as well as its top
#endif
}

void KeepFreedMemoryReturnable() {
#if defined(__GLIBC__)
  // Fixed values turn the thresholds' growth off: blocks of 256 KiB and more get maps of their
  // own, given back at free, and a heap's free top is given back past 256 KiB.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 10);
#endif
}

}  // namespace orvel::base
