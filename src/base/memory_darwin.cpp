#include "base/memory.h"

namespace orvel::base {

// The system allocator returns freed pages on its own.
void ReleaseFreedMemory() {}
void KeepFreedMemoryReturnable() {}

}  // namespace orvel::base
