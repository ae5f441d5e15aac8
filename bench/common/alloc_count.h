// Allocation counting for the benchmarks that link alloc_count.cpp (orvel_bench ... ALLOCS):
// every operator new of the program is counted.
#pragma once

#include <cstdint>

namespace orvel::bench {

// How many allocations the program has made so far.
std::uint64_t Allocations();

}  // namespace orvel::bench
