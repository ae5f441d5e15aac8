// What the allocator keeps of freed memory.
#pragma once

namespace orvel::base {

// Hands the memory freed since the last call back to the system where the allocator would keep
// it (glibc keeps freed heap and arena pages for reuse); a no-op where the allocator gives it
// back by itself. For after a burst of work that freed much, such as a projects look.
void ReleaseFreedMemory();

// Keeps the allocator from holding on to large freed blocks: glibc otherwise raises its map and
// trim thresholds after the first large free, and every later burst keeps what it freed. Called
// once, before threads start.
void KeepFreedMemoryReturnable();

}  // namespace orvel::base
