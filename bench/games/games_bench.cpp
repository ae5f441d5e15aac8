// One look of the games loop at this machine's processes: the process list, the executable
// paths (each read once while its process lives) and the classification, with no Steam or Epic
// folders. Allocations are counted per look.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "games/games.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

static std::atomic<std::uint64_t> gAllocs{0};

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvel::games {
namespace {

template <class F>
void measure(benchmark::State& state, F&& f) {
  std::uint64_t before = gAllocs.load();
  for (auto _ : state) f();
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocs.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// A later look: every path is known already, as in the loop's steady state.
void BM_watcherRunning(benchmark::State& state) {
  Watcher w(Watcher::Options{NewProcessLister(), "/nonexistent/steam", "/nonexistent/epic", {}});
  auto ctx = base::Context::Background();
  (void)w.Running(ctx);
  std::size_t pids = 0;
  measure(state, [&] {
    auto r = w.Running(ctx);
    benchmark::DoNotOptimize(r);
  });
  if (auto p = NewProcessLister()->Pids(ctx); p.ok()) pids = p->size();
  state.counters["processes"] = static_cast<double>(pids);
}
BENCHMARK(BM_watcherRunning);

void BM_processList(benchmark::State& state) {
  auto lister = NewProcessLister();
  auto ctx = base::Context::Background();
  measure(state, [&] { benchmark::DoNotOptimize(lister->Pids(ctx)); });
}
BENCHMARK(BM_processList);

}  // namespace
}  // namespace orvel::games

BENCHMARK_MAIN();
