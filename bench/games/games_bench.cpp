// One look of the games loop at this machine's processes: the process list, the executable
// paths (each read once while its process lives) and the classification, with no Steam or Epic
// folders. Allocations are counted per look.
#include <benchmark/benchmark.h>

#include "common/alloc_count.h"
#include "games/games.h"

namespace orvel::games {
namespace {

// A later look: every path is known already, as in the loop's steady state.
void BM_watcherRunning(benchmark::State& state) {
  Watcher w(Watcher::Options{NewProcessLister(), "/nonexistent/steam", "/nonexistent/epic", {}});
  auto ctx = base::Context::Background();
  (void)w.Running(ctx);
  std::size_t pids = 0;
  orvel::bench::CountAllocations(state, [&] {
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
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(lister->Pids(ctx)); });
}
BENCHMARK(BM_processList);

}  // namespace
}  // namespace orvel::games

BENCHMARK_MAIN();
