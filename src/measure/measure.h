// Machine specs and periodic samples: the records sent to the service and the collector that
// measures them (the macOS tools on a Mac, /proc on Linux).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace orvel::measure {

// One graphics processor of the specs. Driver is never filled on macOS.
struct GPUSpec {
  std::string Name;                       // "name", omitted when empty
  std::optional<std::uint64_t> MemTotal;  // "mem_total", bytes of video memory
  std::string Driver;                     // "driver", omitted when empty
};

// The startup disk of the specs; both keys are always written.
struct DiskSpec {
  std::string Name;         // "name"
  std::uint64_t Total = 0;  // "total", bytes
};

// A disk's usage in a sample; all three keys are always written.
struct DiskUsage {
  std::string Name;         // "name"
  std::uint64_t Used = 0;   // "used", bytes (reserved blocks count as used)
  std::uint64_t Total = 0;  // "total", bytes
};

// The machine's specs. Every key is omitted when its field is empty or absent.
struct Specs {
  std::string Hostname;                   // "hostname"
  std::string OS;                         // "os", e.g. "macOS 14.5"
  std::string CPU;                        // "cpu", processor brand string
  std::optional<std::int64_t> Cores;      // "cores", physical cores
  std::optional<std::int64_t> Threads;    // "threads", logical processors
  std::optional<std::uint64_t> MemTotal;  // "mem_total", bytes installed
  std::string Board;                      // "board", model identifier
  std::vector<GPUSpec> GPUs;              // "gpus", in display-report order
  std::vector<DiskSpec> Disks;            // "disks", the startup disk (at most one)
};

// One graphics processor's load in a sample; every key omitted when absent. Temp, Power and Fan
// are never filled on macOS.
struct GPUSample {
  std::optional<double> Util;             // "util", percent
  std::optional<std::uint64_t> MemUsed;   // "mem_used", bytes
  std::optional<std::uint64_t> MemTotal;  // "mem_total", bytes
  std::optional<double> Temp;             // "temp"
  std::optional<double> Power;            // "power"
  std::optional<double> Fan;              // "fan"
};

// A periodic snapshot; every key is omitted when absent or its list is empty.
struct Sample {
  std::optional<double> CPU;              // "cpu", percent busy, one decimal
  std::optional<std::uint64_t> MemUsed;   // "mem_used", bytes, never above MemTotal
  std::optional<std::uint64_t> MemTotal;  // "mem_total", present exactly when MemUsed is
  std::vector<GPUSample> GPUs;            // "gpus", in display order
  std::optional<double> NetDown;          // "net_down", bytes per second, whole
  std::optional<double> NetUp;            // "net_up", present exactly when NetDown is
  std::vector<DiskUsage> Disks;           // "disks"
  std::optional<std::uint64_t> Uptime;    // "uptime", whole seconds since boot
};

// Whole-valued floats are written without a fraction ("1234", not "1234.0").
void to_json(base::OrderedJson& j, const GPUSpec& g);
void to_json(base::OrderedJson& j, const DiskSpec& d);
void to_json(base::OrderedJson& j, const DiskUsage& d);
void to_json(base::OrderedJson& j, const Specs& s);
void to_json(base::OrderedJson& j, const GPUSample& g);
void to_json(base::OrderedJson& j, const Sample& s);

// A measurement source. Neither call fails: what cannot be read is left out. The context bounds
// every tool started on behalf of the call.
class Measurer {
 public:
  virtual ~Measurer() = default;
  virtual measure::Sample Sample(const base::Context& ctx) = 0;
  virtual measure::Specs Specs(const base::Context& ctx) = 0;
};

// The platform's collector: the macOS tools collector on a Mac, the /proc collector on Linux.
// Make one and keep it for the life of the process (it caches and meters between samples).
std::unique_ptr<Measurer> NewCollector();

// The computer name for callers without a collector ("scutil --get ComputerName", else the host
// name); empty when neither can be read.
std::string MacComputerName(const base::Context& ctx);

}  // namespace orvel::measure
