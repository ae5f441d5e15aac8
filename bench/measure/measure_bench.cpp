// Speed and allocations of the tool-output parsers and of one sample on Linux.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "common/alloc_count.h"
#include "measure/detail.h"
#include "measure/measure.h"
#if !defined(__APPLE__)
#include "measure/linux_collector.h"
#endif

namespace orvel::measure::detail {
namespace {

// Aborts when the file can't be read, so that a benchmark never times a parse of empty text and
// reports it as a fast one.
std::string fixture(const std::string& name) {
  auto r =
      base::ReadFile(std::string(ORVEL_SOURCE_DIR) + "/src/measure/testdata/" + name, 64 << 20);
  if (!r.ok()) {
    std::fprintf(stderr, "missing fixture %s\n", name.c_str());
    std::abort();
  }
  return r.value();
}

// The library may call a benchmark function several times while it settles on an iteration count.
// The fixture is then read again, but before CountAllocations takes its first reading and starts
// the timed loop, so neither figure includes it.
void BM_parseTopCPU(benchmark::State& state) {
  std::string text = fixture("top_l2.txt");
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(parseTopCPU(text)); });
  // Set after the loop, when iterations() is final: the product is all the text parsed in the run,
  // from which the library works out bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_parseTopCPU);

void BM_parseVMStat(benchmark::State& state) {
  std::string text = fixture("vm_stat_apple.txt");
  orvel::bench::CountAllocations(state, [&] {
    auto st = parseVMStat(text);
    // used() is called inside the loop, so its cost is measured along with the parse.
    benchmark::DoNotOptimize(st ? st->used() : std::nullopt);
  });
}
BENCHMARK(BM_parseVMStat);

void BM_parseIoreg(benchmark::State& state) {
  // The two texts are joined into one input, so time and allocations are for both together.
  std::string text = fixture("ioreg_intel_amd.txt") + fixture("ioreg_apple.txt");
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(parseIoreg(text)); });
}
BENCHMARK(BM_parseIoreg);

void BM_alignAccels(benchmark::State& state) {
  // Both inputs are parsed ahead of the loop, which leaves only the matching in the figures.
  auto displays = parseDisplays(fixture("displays_intel_amd.json"));
  auto accels = parseIoreg(fixture("ioreg_intel_amd.txt"));
  orvel::bench::CountAllocations(state,
                                 [&] { benchmark::DoNotOptimize(alignAccels(displays, accels)); });
}
BENCHMARK(BM_alignAccels);

void BM_parseNetstat(benchmark::State& state) {
  std::string text = fixture("netstat_ib.txt");
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(parseNetstat(text)); });
}
BENCHMARK(BM_parseNetstat);

void BM_netMeterUpdate(benchmark::State& state) {
  // The same counters are fed to the meter every time, so it sees time pass without traffic.
  CounterMap a = parseNetstat(fixture("netstat_ib.txt"));
  NetMeter m;
  // A made-up clock keeps the steps even: t starts at second 1 and moves before each update, so
  // the first update gets 2, the second 3.
  base::Time t = base::FromUnix(1);
  orvel::bench::CountAllocations(state, [&] {
    t += std::chrono::seconds(1);
    benchmark::DoNotOptimize(m.update(a, t));
  });
}
BENCHMARK(BM_netMeterUpdate);

void BM_isSkippedInterface(benchmark::State& state) {
  // One iteration makes two calls, so the reported time and allocations are for the pair.
  orvel::bench::CountAllocations(state, [&] {
    benchmark::DoNotOptimize(isSkippedInterface("en0"));
    benchmark::DoNotOptimize(isSkippedInterface("utun3"));
  });
}
BENCHMARK(BM_isSkippedInterface);

void BM_parseBootTime(benchmark::State& state) {
  std::string text = "{ sec = 1791769118, usec = 575056 } Sun Oct 11 20:38:38 2026\n";
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(parseBootTime(text)); });
}
BENCHMARK(BM_parseBootTime);

void BM_parseDisplays(benchmark::State& state) {
  std::string text = fixture("displays_intel_amd.json");
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(parseDisplays(text)); });
}
BENCHMARK(BM_parseDisplays);

void BM_parseSizeText(benchmark::State& state) {
  // The argument is a literal, so anything the call needs to turn it into its parameter type is
  // measured too.
  orvel::bench::CountAllocations(state,
                                 [&] { benchmark::DoNotOptimize(parseSizeText("1536 MB")); });
}
BENCHMARK(BM_parseSizeText);

void BM_cleanName(benchmark::State& state) {
  std::string text = "  Intel(R) Core(TM) i9-9880H   CPU @ 2.30GHz\n";
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(cleanName(text)); });
}
BENCHMARK(BM_cleanName);

void BM_parseUint(benchmark::State& state) {
  orvel::bench::CountAllocations(state,
                                 [&] { benchmark::DoNotOptimize(parseUint("34359738368\n")); });
}
BENCHMARK(BM_parseUint);

// The sample is filled in by hand, so no reading of the machine enters the figures.
void BM_sampleToJson(benchmark::State& state) {
  Sample s;
  s.CPU = 15.8;
  s.MemUsed = 21113208832u;
  s.MemTotal = 34359738368u;
  s.GPUs = {GPUSample{45.0, 436207616u, std::nullopt, {}, {}, {}}};
  s.NetDown = 1000000;
  s.NetUp = 100001;
  s.Disks = {{"Macintosh HD", 250000000000u, 494384795648u}};
  s.Uptime = 3600;
  orvel::bench::CountAllocations(state, [&] {
    // A new object for each run, so building it, dumping it and freeing it are all timed, and no
    // keys are left from the run before.
    base::OrderedJson j;
    to_json(j, s);
    benchmark::DoNotOptimize(base::DumpJson(j));
  });
}
BENCHMARK(BM_sampleToJson);

#if !defined(__APPLE__)
void BM_linuxParsers(benchmark::State& state) {
  // Unlike fixture, an unreadable file gives an empty string here and the benchmark goes on with
  // it.
  auto proc = [](const char* p) {
    auto r = base::ReadFile(p, 64 << 20);
    return r.ok() ? r.value() : std::string();
  };
  // The files are read once, so every iteration parses the same snapshot and file access is not
  // timed.
  std::string stat = proc("/proc/stat"), mem = proc("/proc/meminfo"), dev = proc("/proc/net/dev");
  orvel::bench::CountAllocations(state, [&] {
    benchmark::DoNotOptimize(parseProcStat(stat));
    benchmark::DoNotOptimize(parseMeminfo(mem));
    benchmark::DoNotOptimize(parseNetDev(dev));
  });
}
BENCHMARK(BM_linuxParsers);

// One sample of this machine: the files read and parsed, the network metered, the disk statted.
void BM_linuxSample(benchmark::State& state) {
  LinuxCollector::Options o;
  o.firstGap = std::chrono::milliseconds(10);
  // One collector serves the untimed first sample and the timed ones; a new one for each iteration
  // would bring the extra processor reading into every run.
  LinuxCollector c(o);
  auto ctx = base::Context::Background();
  (void)c.Sample(ctx);  // the first takes two processor readings; the rest one
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(c.Sample(ctx)); });
}
BENCHMARK(BM_linuxSample);

void BM_linuxSpecs(benchmark::State& state) {
  LinuxCollector c;
  auto ctx = base::Context::Background();
  // No untimed call comes first here, so whatever the first Specs call costs is averaged in with
  // the others.
  orvel::bench::CountAllocations(state, [&] { benchmark::DoNotOptimize(c.Specs(ctx)); });
}
BENCHMARK(BM_linuxSpecs);
#endif

}  // namespace
}  // namespace orvel::measure::detail

// The BENCHMARK lines register their functions during static initialisation, before this main
// starts, so a new benchmark needs no entry here.
BENCHMARK_MAIN();
