// The collector of a Linux machine: /proc, /sys, /etc/os-release and the root file system.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/time.h"
#include "measure/detail.h"
#include "measure/measure.h"

namespace orvel::measure {

namespace detail {

// The aggregate "cpu" line of /proc/stat: busy and total ticks (guest time is inside user).
struct ProcStat {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<ProcStat> parseProcStat(std::string_view text);

// MemTotal and MemAvailable of /proc/meminfo, in bytes.
struct MemInfo {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
};
MemInfo parseMeminfo(std::string_view text);

// Received and sent bytes per interface of /proc/net/dev.
CounterMap parseNetDev(std::string_view text);
// Loopback and the usual virtual interfaces (containers, bridges, tunnels, VPNs).
bool isVirtualInterfaceName(std::string_view name);
// The interfaces that carry a default route, from /proc/net/route.
std::vector<std::string> defaultRouteInterfaces(std::string_view text);

// "NAME VERSION_ID" of os-release (quotes and escapes undone), else PRETTY_NAME.
std::string parseOSRelease(std::string_view text);

// The processor model, physical cores and logical processors of /proc/cpuinfo.
struct CPUInfo {
  std::string model;
  std::optional<std::int64_t> cores;
  std::optional<std::int64_t> threads;
};
CPUInfo parseCPUInfo(std::string_view text);

// Whole seconds since boot from /proc/uptime.
std::optional<std::uint64_t> parseUptime(std::string_view text);

// The device mounted on `mountPoint` in /proc/mounts: its base name for a /dev path, else the
// source as written (e.g. "overlay"); empty when not found.
std::string mountSource(std::string_view mounts, std::string_view mountPoint);

}  // namespace detail

class LinuxCollector : public Measurer {
 public:
  struct Options {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string osRelease = "/etc/os-release";
    std::string root = "/";                  // the file system reported as the disk
    detail::StatFunc stat = detail::statFS;  // file-system statistics
    base::NowFunc now = base::Now;
    base::SleepFunc sleep;  // default: a wait that ctx cuts short
    // The first sample has no earlier processor reading: it takes two this far apart.
    base::Duration firstGap = std::chrono::seconds(1);
  };

  LinuxCollector();
  explicit LinuxCollector(Options opts);

  // Figures that cannot be read are left out. The two calls never overlap.
  measure::Sample Sample(const base::Context& ctx) override;
  measure::Specs Specs(const base::Context& ctx) override;

 private:
  std::optional<std::string> read(const std::string& path) const;
  static std::optional<std::string_view> read(base::KeptFile& f);
  bool skippedInterface(std::string_view name, const std::vector<std::string>& routed);
  const std::string& diskName();

  std::mutex mu_;  // held for the whole of Sample and Specs; guards everything below
  Options opts_;
  std::optional<detail::ProcStat> lastCPU_;
  detail::NetMeter net_;
  std::string diskName_;  // the root's device, once read
  // The files read on every sample stay open between samples.
  base::KeptFile stat_, meminfo_, netDev_, netRoute_, uptime_;
  // Whether an interface's device is a virtual one, by name: a link read once per interface.
  std::map<std::string, bool, std::less<>> virtualDevice_;
};

}  // namespace orvel::measure
