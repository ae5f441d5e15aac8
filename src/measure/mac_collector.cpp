/*
 * Measures a Mac by running command-line tools and parsing what they print. Specs and Sample each
 * hold the mutex throughout and reach the tools through exec, which turns a failure, a timeout or
 * blank output into no value, so that only the keys depending on it are missing. Memory size, boot
 * time and a parsed display report are kept after the first success, and the network meter carries
 * state from one sample to the next. In Sample the cached values are settled first, then four
 * tools run side by side, and parsing starts when all have ended.
 */
#include "measure/mac_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"

namespace orvel::measure {

namespace {

// Runs the jobs at the same time and returns when all have ended. A job whose thread cannot be
// started runs here instead.
void runTogether(std::vector<std::function<void()>> jobs) {
  std::vector<std::thread> threads;
  // Room is made before any thread starts: a push_back that threw while growing would destroy
  // running threads, and that ends the program.
  threads.reserve(jobs.size());
  for (std::size_t i = 1; i < jobs.size(); i++) {
    try {
      threads.push_back(base::NamedThread("sample tool", jobs[i]));
    } catch (const std::system_error&) {
      jobs[i]();
    }
  }
  // The first job runs on the calling thread, so four jobs need three new threads. The joins below
  // must come before returning, since the jobs write to the caller's locals.
  if (!jobs.empty()) jobs[0]();
  for (auto& t : threads) t.join();
}

}  // namespace

base::ProcessResult runCommand(const base::Context& ctx, const base::Command& cmd) {
  base::ProcessOptions opts;
  opts.argv.reserve(cmd.args.size() + 1);
  opts.argv.push_back(cmd.name);
  opts.argv.insert(opts.argv.end(), cmd.args.begin(), cmd.args.end());
  // Tools print numbers and names in the C locale only; inherited LC_ALL/LANG are replaced,
  // not shadowed.
  opts.extraEnv = {"LC_ALL=C", "LANG=C"};
  opts.pipeGrace = std::chrono::seconds(1);
  return base::RunProcess(ctx, opts);
}

MacCollector::MacCollector() : MacCollector(runCommand, base::Now, detail::macDisks) {}

MacCollector::MacCollector(base::Runner run, base::NowFunc now, DiskLister disks)
    : MacCollector(std::move(run), std::move(now), std::move(disks), Limits{}) {}

MacCollector::MacCollector(base::Runner run, base::NowFunc now, DiskLister disks, Limits limits)
    : run_(std::move(run)), now_(std::move(now)), disks_(std::move(disks)), limits_(limits) {}

std::optional<std::string> MacCollector::exec(const base::Context& ctx, base::Duration limit,
                                              const std::string& name,
                                              std::vector<std::string> args) {
  auto [c, cancel] = base::WithTimeout(ctx, limit);
  // Sample calls this from several threads at once, so run_ must allow concurrent calls. Nothing
  // here writes to a member.
  base::ProcessResult res = run_(c, base::Command{name, std::move(args)});
  cancel();
  if (res.err || base::TrimSpace(res.output).empty()) return std::nullopt;
  return std::move(res.output);
}

std::string MacCollector::sysctl(const base::Context& ctx, const std::string& key) {
  auto out = exec(ctx, limits_.tool, "sysctl", {"-n", key});
  return out ? detail::cleanName(*out) : std::string();
}

std::uint64_t MacCollector::total(const base::Context& ctx) {
  // Zero means not yet known, so a failed read is tried again on the next call and a good one is
  // never repeated.
  if (memTotal_ == 0) {
    if (auto v = detail::parseUint(sysctl(ctx, "hw.memsize"))) memTotal_ = *v;
  }
  return memTotal_;
}

const std::vector<detail::Display>& MacCollector::displays(const base::Context& ctx) {
  if (cardsOK_) return cards_;
  // Between attempts the fallback list, possibly empty, is served. The comparison is strict: with
  // a 10 minute wait, a call exactly 10 minutes later runs the tool again.
  if (now_() < cardsRetry_) return cards_;
  if (auto out = exec(ctx, limits_.profiler, "system_profiler", {"SPDisplaysDataType", "-json"})) {
    auto list = detail::parseDisplays(*out);
    if (!list.empty()) {
      cards_ = std::move(list);
      cardsOK_ = true;
      return cards_;
    }
  }
  // system_profiler is slow: keep a fallback and try again later.
  cardsRetry_ = now_() + limits_.displayRetry;
  cards_.clear();
  std::string brand = sysctl(ctx, "machdep.cpu.brand_string");
  // On these chips the graphics are part of the processor, so the brand string names them too. The
  // trailing blank is part of the test: "Apple M1 Pro" passes and a bare "Apple" does not.
  if (brand.rfind("Apple ", 0) == 0) {
    detail::Display d;
    d.gpu.Name = brand;
    d.vendor = "apple";
    cards_.push_back(std::move(d));
  }
  return cards_;
}

measure::Specs MacCollector::Specs(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  measure::Specs s;
  if (auto out = exec(ctx, limits_.tool, "scutil", {"--get", "ComputerName"})) {
    s.Hostname = detail::cleanName(*out);
  }
  // Covers both a failed tool and a name with nothing left after cleaning.
  if (s.Hostname.empty()) s.Hostname = detail::hostName();
  if (auto out = exec(ctx, limits_.tool, "sw_vers", {"-productVersion"})) {
    std::string v = detail::cleanName(*out);
    if (!v.empty()) s.OS = "macOS " + v;
  }
  s.CPU = sysctl(ctx, "machdep.cpu.brand_string");
  // The bound keeps the cast to a signed type from turning a huge value negative.
  if (auto v = detail::parseUint(sysctl(ctx, "hw.physicalcpu")); v && *v <= INT64_MAX) {
    s.Cores = static_cast<std::int64_t>(*v);
  }
  if (auto v = detail::parseUint(sysctl(ctx, "hw.logicalcpu")); v && *v <= INT64_MAX) {
    s.Threads = static_cast<std::int64_t>(*v);
  } else if (int n = detail::usableProcessors(); n > 0) {
    s.Threads = n;
  }
  if (std::uint64_t m = total(ctx); m != 0) s.MemTotal = m;
  s.Board = sysctl(ctx, "hw.model");
  for (const auto& d : displays(ctx)) {
    GPUSpec g;
    g.Name = d.gpu.Name;
    g.MemTotal = d.gpu.MemTotal;
    s.GPUs.push_back(std::move(g));
  }
  for (const auto& d : disks_()) s.Disks.push_back(DiskSpec{d.Name, d.Total});
  return s;
}

measure::Sample MacCollector::Sample(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  measure::Sample s;
  // These two calls may run tools and write members, so they finish before the threads start.
  // cards refers to cards_ itself and holds good because nothing calls displays again under this
  // lock.
  std::uint64_t mem = total(ctx);
  const std::vector<detail::Display>& cards = displays(ctx);
  std::optional<std::string> bootText;
  if (base::IsZero(boot_)) bootText = exec(ctx, limits_.tool, "sysctl", {"-n", "kern.boottime"});

  // The four tools run side by side, so a sample costs about as long as the slowest.
  std::optional<std::string> top, vm, ioreg, netstat;
  runTogether({
      [&] {
        // top's first report has no earlier reading to compare with, so it is asked for two, one
        // second apart. It has its own limit because the run includes that wait.
        top = exec(ctx, limits_.top, "top", {"-l", "2", "-n", "0", "-s", "1"});
      },
      [&] { vm = exec(ctx, limits_.tool, "vm_stat", {}); },
      [&] {
        ioreg =
            exec(ctx, limits_.tool, "ioreg", {"-r", "-d", "1", "-w", "0", "-c", "IOAccelerator"});
      },
      [&] { netstat = exec(ctx, limits_.tool, "netstat", {"-ib"}); },
  });

  if (top) {
    if (auto cpu = detail::parseTopCPU(*top)) s.CPU = detail::roundTenth(*cpu);
  }
  // Used memory is capped by the installed size, so without that size neither key is set.
  if (vm && mem != 0) {
    if (auto st = detail::parseVMStat(*vm)) {
      if (auto used = st->used()) {
        s.MemUsed = std::min(*used, mem);
        s.MemTotal = mem;
      }
    }
  }
  if (ioreg) {
    // Accelerators come back in the order of cards, which is what lets index i address both lists.
    // If they cannot be paired, the sample names no graphics at all.
    if (auto aligned = detail::alignAccels(cards, detail::parseIoreg(*ioreg))) {
      for (std::size_t i = 0; i < aligned->size(); i++) {
        const auto& a = (*aligned)[i];
        GPUSample g;
        g.Util = a.util;
        g.MemUsed = a.memUsed;
        g.MemTotal = a.memTotal;
        if (g.MemUsed && !g.MemTotal) g.MemTotal = cards[i].gpu.MemTotal;
        s.GPUs.push_back(g);
      }
    }
  }
  if (netstat) {
    // The first reading only sets the baseline and yields no rate. The time is taken after the
    // tools have ended, close to when the counters were read.
    if (auto r = net_.update(detail::parseNetstat(*netstat), now_())) {
      s.NetDown = detail::roundWhole(r->down);
      s.NetUp = detail::roundWhole(r->up);
    }
  }
  s.Disks = disks_();
  if (bootText) {
    // If parsing fails boot_ stays zero, and the next sample runs the tool again.
    if (auto t = detail::parseBootTime(*bootText)) boot_ = *t;
  }
  if (!base::IsZero(boot_)) {
    auto up = now_() - boot_;
    // A clock set behind the boot time gives no uptime; a negative count cast to unsigned would
    // become enormous.
    if (up > base::Duration::zero()) {
      s.Uptime =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
    }
  }
  return s;
}

// Needs no collector and takes no lock, so it does not wait for a sample in progress.
std::string MacComputerName(const base::Context& ctx) {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(4));
  base::ProcessResult res = runCommand(c, base::Command{"scutil", {"--get", "ComputerName"}});
  cancel();
  if (!res.err) {
    std::string name = detail::cleanName(res.output);
    if (!name.empty()) return name;
  }
  return detail::hostName();
}

namespace detail {

std::optional<DiskUsage> diskUsageOf(const StatFunc& stat, const std::vector<std::string>& paths,
                                     const std::string& name) {
  // The first path with usable figures wins, and one that cannot be read, has no blocks or
  // overflows passes the turn to the next.
  for (const auto& p : paths) {
    auto st = stat(p);
    if (!st || st->blocks == 0) continue;
    std::uint64_t totalBytes = 0, availBytes = 0, usedBytes = 0;
    if (__builtin_mul_overflow(st->blocks, st->blockSize, &totalBytes) ||
        __builtin_mul_overflow(st->avail, st->blockSize, &availBytes) || totalBytes < availBytes) {
      continue;
    }
    // Cannot overflow, as it is at most totalBytes. For 1000 blocks of 4096 bytes with 400
    // available it gives 600 * 4096 = 2457600.
    usedBytes = st->blockSize * (st->blocks - st->avail);
    return DiskUsage{name, usedBytes, totalBytes};
  }
  return std::nullopt;
}

std::vector<DiskUsage> macDisks() {
  // The disk name is only looked up once a path qualifies.
  auto usage = diskUsageOf(statFS, {"/System/Volumes/Data", "/"}, "");
  if (!usage) return {};
  usage->Name = startupDiskName();
  return {*usage};
}

std::string startupDiskName(const std::string& volumes) {
  DIR* dir = ::opendir(volumes.c_str());
  if (dir == nullptr) return "Mac";
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  // readdir has no fixed order; sorting makes the choice the same each time if several links point
  // to the root.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string path = volumes + "/" + n;
    char buf[PATH_MAX];
    // The startup disk shows up among the volumes as a symbolic link to "/". readlink adds no
    // terminating zero, so the length is tested too, and it returns -1 for entries that are not
    // links.
    ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
    if (len == 1 && buf[0] == '/') return n;
  }
  return "Mac";
}

std::string hostName() {
  // The zeroed buffer and the size less one keep the text terminated even if a long name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace detail

}  // namespace orvel::measure
