#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/context.h"
#include "base/files.h"
#include "base/scan.h"
#include "base/strings.h"
#include "measure/linux_collector.h"

namespace orvel::measure {

namespace {
// /proc and /sys texts are small; a few MiB bounds even /proc/net/dev on a busy host.
constexpr std::int64_t kMaxProcFileBytes = 8 << 20;
}  // namespace

std::unique_ptr<Measurer> NewCollector() { return std::make_unique<LinuxCollector>(); }

namespace detail {

namespace {

// A number without a unit is returned unchanged, and "kB" multiplies it by 1024, so "16 kB" gives
// 16384. Any other unit, or a product beyond 64 bits, yields nullopt rather than a wrong size.
std::optional<std::uint64_t> kib(std::string_view num, std::string_view unit) {
  auto v = base::ParseUint64(num);
  if (!v) return std::nullopt;
  if (unit.empty()) return v;
  if (unit != "kB") return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(*v, std::uint64_t{1024}, &bytes)) return std::nullopt;
  return bytes;
}

// An os-release value: quotes removed, backslash escapes undone inside double quotes.
std::string unquote(std::string_view v) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  // Single-quoted text is taken literally, backslashes included.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); i++) {
      // Skips the backslash and copies whatever follows, so a\"b becomes a"b. A backslash at the
      // very end escapes nothing and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) i++;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

// The parsers below run on every sample: they walk the text in place instead of making lists.

std::optional<ProcStat> parseProcStat(std::string_view text) {
  std::string_view line;
  while (base::NextLine(&text, &line)) {
    std::string_view f[9];
    const std::size_t count = std::min(base::FirstFields(line, f), std::size(f));
    // The whole-word match picks the line that sums all processors and passes over "cpu0", "cpu1"
    // and so on.
    if (count == 0 || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    std::uint64_t v[8] = {};
    std::size_t n = 0;
    for (; n < 8 && n + 1 < count; n++) {
      auto x = base::ParseUint64(f[n + 1]);
      if (!x) return std::nullopt;
      v[n] = *x;
    }
    // Idle is the fourth column, so fewer than four make the line useless. Later columns may be
    // absent and then count as zero.
    if (n < 4) return std::nullopt;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; i++) {
      if (__builtin_add_overflow(total, v[i], &total)) return std::nullopt;
    }
    // Waiting for I/O counts as idle. For "cpu 100 0 50 800 50" the total is 1000, idle is 850 and
    // busy is 150.
    std::uint64_t idle = v[3] + v[4];
    if (idle > total) return std::nullopt;
    return ProcStat{total - idle, total};
  }
  return std::nullopt;
}

MemInfo parseMeminfo(std::string_view text) {
  MemInfo m;
  std::string_view line;
  while (base::NextLine(&text, &line)) {
    std::string_view f[3];
    const std::size_t count = base::FirstFields(line, f);
    if (count < 2 || count > 3) continue;
    std::string_view unit = count == 3 ? f[2] : std::string_view();
    if (f[0] == "MemTotal:") m.total = kib(f[1], unit);
    if (f[0] == "MemAvailable:") m.available = kib(f[1], unit);
  }
  return m;
}

CounterMap parseNetDev(std::string_view text) {
  CounterMap out;
  std::string_view line;
  while (base::NextLine(&text, &line)) {
    // Splitting at the colon first handles a counter printed right against the name, as in
    // "eth0:123". Header lines have no colon and drop out here.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = base::TrimSpace(line.substr(0, colon));
    std::string_view f[9];
    if (name.empty() || base::FirstFields(line.substr(colon + 1), f) < 9) continue;
    // Eight receive columns come before the transmit ones, so field 0 is bytes received and field
    // 8 is bytes sent.
    auto recv = base::ParseUint64(f[0]);
    auto sent = base::ParseUint64(f[8]);
    if (!recv || !sent) continue;
    out.insert_or_assign(std::string(name), Counters{*recv, *sent});
  }
  return out;
}

bool isVirtualInterfaceName(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "docker",    "veth",  "br-",    "virbr",   "vnet",   "tun",     "tap",    "wg",
      "tailscale", "zt",    "vmnet",  "vboxnet", "cni",    "flannel", "cali",   "lxc",
      "lxdbr",     "dummy", "ifb",    "kube",    "cilium", "vxlan",   "podman", "sit",
      "ip6tnl",    "gre",   "erspan", "nlmon",   "genev",
  };
  // Compared whole, since as a prefix "lo" would also catch unrelated names.
  if (name == "lo") return true;
  for (auto p : kPrefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Collects interfaces whose destination is all zeros in the kernel's hex notation, meaning the
// default route. An interface with several such routes appears more than once, which is harmless
// for the membership test in skippedInterface.
std::vector<std::string> defaultRouteInterfaces(std::string_view text) {
  std::vector<std::string> out;
  std::string_view line;
  while (base::NextLine(&text, &line)) {
    std::string_view f[2];
    if (base::FirstFields(line, f) >= 2 && f[1] == "00000000" && f[0] != "Iface") {
      out.emplace_back(f[0]);
    }
  }
  return out;
}

std::string parseOSRelease(std::string_view text) {
  std::string name, version, pretty;
  for (auto line : base::Lines(text)) {
    line = base::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    std::string value = unquote(line.substr(eq + 1));
    if (key == "NAME") name = cleanName(value);
    if (key == "VERSION_ID") version = cleanName(value);
    if (key == "PRETTY_NAME") pretty = cleanName(value);
  }
  // NAME="Foo" with VERSION_ID="12" gives "Foo 12". PRETTY_NAME is used only when NAME is missing
  // or cleans to nothing.
  if (name.empty()) return pretty;
  return version.empty() ? name : name + " " + version;
}

CPUInfo parseCPUInfo(std::string_view text) {
  CPUInfo info;
  std::int64_t processors = 0;
  // Threads of one core share the same pair, and core ids may repeat across sockets, so distinct
  // pairs count physical cores. Two sockets of four cores with two threads each give 16 processors
  // but 8 pairs.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical, core, model2;
  // Runs at a blank line, at the next "processor" and at the end of the text. A repeated call does
  // nothing because the ids were already cleared, and a block without a core id adds no pair.
  auto endBlock = [&] {
    if (!core.empty()) cores.emplace(physical, core);
    physical.clear();
    core.clear();
  };
  for (auto line : base::Lines(text)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (base::TrimSpace(line).empty()) endBlock();
      continue;
    }
    auto key = base::TrimSpace(line.substr(0, colon));
    auto value = base::TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      endBlock();
      processors++;
    } else if (key == "model name" && info.model.empty()) {
      info.model = cleanName(value);
    } else if (key == "Model" && model2.empty()) {
      model2 = cleanName(value);
    } else if (key == "physical id") {
      physical = std::string(value);
    } else if (key == "core id") {
      core = std::string(value);
    }
  }
  endBlock();
  if (info.model.empty()) info.model = model2;
  if (processors > 0) info.threads = processors;
  if (!cores.empty()) info.cores = static_cast<std::int64_t>(cores.size());
  return info;
}

std::optional<std::uint64_t> parseUptime(std::string_view text) {
  std::string_view f[1];
  if (base::FirstFields(text, f) == 0) return std::nullopt;
  auto v = base::ParseDouble(f[0]);
  // The upper bound lies just under 2^64, because converting a larger, infinite or NaN value to an
  // integer is undefined. "12345.67" becomes 12345.
  if (!v || !std::isfinite(*v) || *v < 0 || *v >= 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(std::floor(*v));
}

// Returns "sda1" for a source of "/dev/sda1", keeps other sources such as "overlay" whole, and
// returns an empty string when nothing is mounted there.
std::string mountSource(std::string_view mounts, std::string_view mountPoint) {
  std::string found;
  for (auto line : base::Lines(mounts)) {
    auto f = base::Fields(line);
    if (f.size() < 2 || f[1] != mountPoint) continue;  // a later mount hides an earlier one
    std::string_view src = f[0];
    found = src.substr(0, 5) == "/dev/" ? base::BaseName(src) : std::string(src);
  }
  return found;
}

}  // namespace detail

LinuxCollector::LinuxCollector() : LinuxCollector(Options{}) {}

LinuxCollector::LinuxCollector(Options opts)
    : opts_(std::move(opts)),
      stat_(opts_.proc + "/stat", kMaxProcFileBytes, true),
      meminfo_(opts_.proc + "/meminfo", kMaxProcFileBytes, true),
      netDev_(opts_.proc + "/net/dev", kMaxProcFileBytes, true),
      netRoute_(opts_.proc + "/net/route", kMaxProcFileBytes, true),
      uptime_(opts_.proc + "/uptime", kMaxProcFileBytes, true) {
  if (!opts_.sleep) opts_.sleep = base::sleepCtx;
  if (!opts_.stat) opts_.stat = detail::statFS;
  if (!opts_.now) opts_.now = base::Now;
}

std::optional<std::string> LinuxCollector::read(const std::string& path) const {
  auto r = base::ReadFile(path, kMaxProcFileBytes);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

std::optional<std::string_view> LinuxCollector::read(base::KeptFile& f) {
  auto r = f.Read();
  if (!r.ok()) return std::nullopt;
  return *r;
}

bool LinuxCollector::skippedInterface(std::string_view name,
                                      const std::vector<std::string>& routed) {
  if (detail::isVirtualInterfaceName(name)) return true;
  // A virtual device is left out unless it is the way out (a container's own interface).
  auto it = virtualDevice_.find(name);
  if (it == virtualDevice_.end()) {
    std::string link = opts_.sys + "/class/net/" + std::string(name);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    bool isVirtual =
        n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).find("/devices/virtual/") !=
                     std::string_view::npos;
    it = virtualDevice_.emplace(std::string(name), isVirtual).first;
  }
  if (!it->second) return false;
  return std::find(routed.begin(), routed.end(), name) == routed.end();
}

// Call with mu_ held, since this fills the cache. While no name has been found, each call reads
// the mounts again and falls back to the root path.
const std::string& LinuxCollector::diskName() {
  // The root's device does not change while we run; /proc/mounts is costly to read each time.
  if (diskName_.empty()) {
    if (auto mounts = read(opts_.proc + "/mounts"))
      diskName_ = detail::mountSource(*mounts, opts_.root);
  }
  return diskName_.empty() ? opts_.root : diskName_;
}

measure::Sample LinuxCollector::Sample(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  measure::Sample s;

  auto readCPU = [&]() -> std::optional<detail::ProcStat> {
    auto text = read(stat_);
    return text ? detail::parseProcStat(*text) : std::nullopt;
  };
  if (!lastCPU_) {
    lastCPU_ = readCPU();
    if (lastCPU_ && base::Cancelled(opts_.sleep(ctx, opts_.firstGap))) lastCPU_.reset();
  }
  if (lastCPU_) {
    if (auto now = readCPU()) {
      if (now->total > lastCPU_->total && now->busy >= lastCPU_->busy &&
          now->total - lastCPU_->total >= now->busy - lastCPU_->busy) {
        double pct = 100.0 * static_cast<double>(now->busy - lastCPU_->busy) /
                     static_cast<double>(now->total - lastCPU_->total);
        s.CPU = detail::roundTenth(detail::clampPercent(pct));
        lastCPU_ = now;
      } else if (now->total < lastCPU_->total || now->busy < lastCPU_->busy) {
        lastCPU_ = now;  // counters went back (a hotplugged processor): start over
      }
    }
  }

  if (auto text = read(meminfo_)) {
    auto m = detail::parseMeminfo(*text);
    if (m.total && m.available && *m.total > 0 && *m.available <= *m.total) {
      s.MemUsed = *m.total - *m.available;
      s.MemTotal = *m.total;
    }
  }

  if (auto text = read(netDev_)) {
    auto all = detail::parseNetDev(*text);
    auto routeText = read(netRoute_);
    auto routed =
        routeText ? detail::defaultRouteInterfaces(*routeText) : std::vector<std::string>{};
    // An interface that went away is forgotten: its name may come back as another device.
    std::erase_if(virtualDevice_, [&](const auto& e) { return all.find(e.first) == all.end(); });
    detail::CounterMap kept;
    for (auto& [name, c] : all) {
      if (!skippedInterface(name, routed)) kept.emplace(name, c);
    }
    if (auto r = net_.update(std::move(kept), opts_.now())) {
      s.NetDown = detail::roundWhole(r->down);
      s.NetUp = detail::roundWhole(r->up);
    }
  }

  if (auto d = detail::diskUsageOf(opts_.stat, {opts_.root}, diskName())) s.Disks.push_back(*d);

  if (auto text = read(uptime_)) s.Uptime = detail::parseUptime(*text);
  return s;
}

measure::Specs LinuxCollector::Specs(const base::Context& ctx) {
  (void)ctx;  // everything here is a file read
  std::lock_guard<std::mutex> lock(mu_);
  measure::Specs s;
  s.Hostname = detail::hostName();
  auto release = read(opts_.osRelease);
  // The fallback applies only to the default path, so a custom osRelease is never answered with
  // the host's own file.
  if (!release && opts_.osRelease == "/etc/os-release") release = read("/usr/lib/os-release");
  if (release) s.OS = detail::parseOSRelease(*release);
  if (auto text = read(opts_.proc + "/cpuinfo")) {
    auto info = detail::parseCPUInfo(*text);
    s.CPU = info.model;
    s.Cores = info.cores;
    s.Threads = info.threads;
  }
  // Used when cpuinfo was unreadable or listed no "processor" lines.
  if (!s.Threads) {
    if (int n = detail::usableProcessors(); n > 0) s.Threads = n;
  }
  if (auto text = read(opts_.proc + "/meminfo")) s.MemTotal = detail::parseMeminfo(*text).total;
  // A total of zero is reported as unknown.
  if (s.MemTotal && *s.MemTotal == 0) s.MemTotal.reset();
  if (auto text = read(opts_.sys + "/devices/virtual/dmi/id/product_name")) {
    s.Board = detail::cleanName(*text);
  }
  if (auto d = detail::diskUsageOf(opts_.stat, {opts_.root}, diskName())) {
    s.Disks.push_back(DiskSpec{d->Name, d->Total});
  }
  return s;
}

}  // namespace orvel::measure
