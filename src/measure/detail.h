// What both collectors share (network rates, rounding, disk usage, the host name, the
// processors) and the parsers of the macOS tools' output. Pure functions where they can be,
// exposed for tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "measure/measure.h"

namespace orvel::measure::detail {

// A graphics processor from the display report, with the vendor that pairs it with its
// accelerator statistics: "apple", "amd", "intel", "nvidia" or empty.
struct Display {
  GPUSpec gpu;
  std::string vendor;
};

// One accelerator's statistics from the registry.
struct Accel {
  std::string klass;  // the driver class name
  std::optional<double> util;
  std::optional<std::uint64_t> memUsed;
  std::optional<std::uint64_t> memTotal;
  std::string vendor() const;
};

// Byte totals of one network interface.
struct Counters {
  std::uint64_t recv = 0;
  std::uint64_t sent = 0;
};
using CounterMap = std::map<std::string, Counters, std::less<>>;

struct Rates {
  double down = 0;  // bytes per second received
  double up = 0;    // bytes per second sent
};

// Turns successive counter readings into rates. The first reading only sets the baseline.
struct NetMeter {
  std::optional<CounterMap> last;
  base::Time at;
  // Stores the reading whatever follows; rates over the interfaces seen both times, a counter
  // that went backwards adding nothing. No rates on the first reading or a non-positive interval.
  std::optional<Rates> update(CounterMap counters, base::Time now);
};

// vm_stat's page size and named values.
struct VMStat {
  std::uint64_t pageSize = 0;
  std::map<std::string, std::uint64_t, std::less<>> values;
  // Bytes in use: wired + anonymous (less purgeable) + compressor, else wired + active +
  // compressor; none without "Pages wired down" or either of the two.
  std::optional<std::uint64_t> used() const;
};

// Percent busy from `top -l 2` output: 100 minus the idle figure of the last "CPU usage" line.
std::optional<double> parseTopCPU(std::string_view text);
double clampPercent(double v);
// Rounded to one decimal / to a whole number, halves away from zero.
double roundTenth(double v);
double roundWhole(double v);

// None unless the page size and at least one value were read.
std::optional<VMStat> parseVMStat(std::string_view text);

// One entry per "PerformanceStatistics" line of `ioreg -c IOAccelerator`.
std::vector<Accel> parseIoreg(std::string_view text);
std::string vendorOfClass(std::string_view klass);
// The accelerators in display order where the vendors pair them one to one, else in registry
// order; none when the two counts differ.
std::optional<std::vector<Accel>> alignAccels(const std::vector<Display>& displays,
                                              const std::vector<Accel>& accels);

// Byte counters of the link-level rows of `netstat -ib`, skipped interfaces left out.
CounterMap parseNetstat(std::string_view text);
bool isSkippedInterface(std::string_view name);

// The boot time from `sysctl -n kern.boottime`.
std::optional<base::Time> parseBootTime(std::string_view text);

// The graphics processors of `system_profiler SPDisplaysDataType -json`; empty when it does not
// parse.
std::vector<Display> parseDisplays(std::string_view text);
// "1536 MB", "1.5 GB", "1 TB" as bytes.
std::optional<std::uint64_t> parseSizeText(std::string_view text);

// Words joined by single blanks, trailing NUL characters dropped.
std::string cleanName(std::string_view text);
// A non-zero decimal number, blanks around it allowed.
std::optional<std::uint64_t> parseUint(std::string_view text);

// File-system statistics in bytes-per-block units.
struct FsStats {
  std::uint64_t blocks = 0;     // total blocks
  std::uint64_t blockSize = 0;  // bytes per block
  std::uint64_t avail = 0;      // blocks available to unprivileged users
};
using StatFunc = std::function<std::optional<FsStats>(const std::string& path)>;

// The platform's statistics call (statfs on macOS, statvfs elsewhere).
std::optional<FsStats> statFS(const std::string& path);
// Logical processors this process may run on; 0 when unknown.
int usableProcessors();

// The usage of the first path whose statistics read and make sense; reserved blocks count as used.
std::optional<DiskUsage> diskUsageOf(const StatFunc& stat, const std::vector<std::string>& paths,
                                     const std::string& name);
// The startup disk: "/System/Volumes/Data", else "/".
std::vector<DiskUsage> macDisks();
// The entry of `volumes` that links to "/", else "Mac".
std::string startupDiskName(const std::string& volumes = "/Volumes");

// The operating system's host name; empty on failure.
std::string hostName();

}  // namespace orvel::measure::detail
