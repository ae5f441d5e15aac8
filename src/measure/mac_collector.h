// The collector that measures a Mac by running its command-line tools.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/time.h"
#include "measure/detail.h"
#include "measure/measure.h"

namespace orvel::measure {

// The default tool runner: the program from PATH, stdout captured, LC_ALL=C and LANG=C in force,
// killed when ctx ends, at most one second more for the pipe; a non-zero exit is an error.
base::ProcessResult runCommand(const base::Context& ctx, const base::Command& cmd);

class MacCollector : public Measurer {
 public:
  // How long each tool may take, and how long a failed display report is not retried.
  struct Limits {
    base::Duration tool = std::chrono::seconds(4);
    base::Duration top = std::chrono::seconds(8);
    base::Duration profiler = std::chrono::seconds(25);
    base::Duration displayRetry = std::chrono::minutes(10);
  };
  using DiskLister = std::function<std::vector<DiskUsage>()>;

  // runCommand, the wall clock and the startup disk, unless replaced.
  MacCollector();
  MacCollector(base::Runner run, base::NowFunc now, DiskLister disks);
  MacCollector(base::Runner run, base::NowFunc now, DiskLister disks, Limits limits);

  // Neither call fails: a tool that fails, times out or prints nothing leaves its keys out.
  // The two never overlap.
  measure::Sample Sample(const base::Context& ctx) override;
  measure::Specs Specs(const base::Context& ctx) override;

 private:
  // The tool's raw output when it succeeded and printed something other than white space.
  std::optional<std::string> exec(const base::Context& ctx, base::Duration limit,
                                  const std::string& name, std::vector<std::string> args);
  std::string sysctl(const base::Context& ctx, const std::string& key);
  std::uint64_t total(const base::Context& ctx);
  const std::vector<detail::Display>& displays(const base::Context& ctx);

  std::mutex mu_;  // held for the whole of Sample and Specs; guards everything below
  base::Runner run_;
  base::NowFunc now_;
  DiskLister disks_;
  Limits limits_;
  detail::NetMeter net_;
  std::uint64_t memTotal_ = 0;  // 0: not yet known
  base::Time boot_;             // zero: not yet known
  std::vector<detail::Display> cards_;
  bool cardsOK_ = false;
  base::Time cardsRetry_;
};

}  // namespace orvel::measure
