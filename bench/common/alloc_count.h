// Allocation counting for the benchmarks that link alloc_count.cpp (orvel_bench ... ALLOCS):
// every operator new of the program is counted.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace orvel::bench {

// How many allocations the program has made so far.
std::uint64_t Allocations();

// Runs f once per iteration and reports the allocations it made per run as "allocs".
template <class F>
void CountAllocations(benchmark::State& state, F&& f) {
  std::uint64_t before = Allocations();
  for (auto _ : state) f();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(Allocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

}  // namespace orvel::bench
