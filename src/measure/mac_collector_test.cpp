#include "measure/mac_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "measure/test_util.h"

namespace orvel::measure {
namespace {

std::string dump(const auto& v) {
  base::OrderedJson j;
  to_json(j, v);
  return base::DumpJson(j);
}

// Answers tool runs from a table keyed by the command line; counts the runs. Thread-safe, as the
// sample's four tools run at once.
class FakeTools {
 public:
  void set(const std::string& cmdline, std::string out) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[cmdline] = std::move(out);
  }
  // Having no answer is what makes a run fail, so a command line that was never set fails in the
  // same way.
  void fail(const std::string& cmdline) {
    std::lock_guard<std::mutex> l(mu_);
    answers_.erase(cmdline);
  }
  int runs(const std::string& cmdline) {
    std::lock_guard<std::mutex> l(mu_);
    return runs_[cmdline];
  }
  base::Runner runner() {
    // Ignores the context, so time limits are not exercised here. The count goes up before the
    // lookup and includes failed runs.
    return [this](const base::Context&, const base::Command& c) {
      std::string line = c.name;
      for (const auto& a : c.args) line += " " + a;
      std::lock_guard<std::mutex> l(mu_);
      runs_[line]++;
      base::ProcessResult r;
      auto it = answers_.find(line);
      if (it == answers_.end()) {
        r.err = base::Error::New("exit status 1");
      } else {
        r.output = it->second;
      }
      return r;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, int> runs_;
};

// Each must equal the name and arguments that MacCollector passes, joined by single blanks. A
// changed flag there makes the run fail here until the key follows.
constexpr const char* kTop = "top -l 2 -n 0 -s 1";
constexpr const char* kVM = "vm_stat";
constexpr const char* kIoreg = "ioreg -r -d 1 -w 0 -c IOAccelerator";
constexpr const char* kNetstat = "netstat -ib";
constexpr const char* kProfiler = "system_profiler SPDisplaysDataType -json";
constexpr const char* kBoot = "sysctl -n kern.boottime";
constexpr const char* kMem = "sysctl -n hw.memsize";
constexpr const char* kBrand = "sysctl -n machdep.cpu.brand_string";

// The collector's callbacks hold this Rig's address, so it must not be copied or moved. They read
// now and disks at each call, which lets a test change both between samples.
struct Rig {
  FakeTools tools;
  base::Time now = base::FromUnix(1791769118 + 3600);  // an hour after boot
  std::vector<DiskUsage> disks = {{"Macintosh HD", 250000000000u, 494384795648u}};
  // Declared last, after the members its callbacks use. Building it runs no tool, so the answers
  // set in the constructor body are in time.
  MacCollector c{tools.runner(), [this] { return now; }, [this] { return disks; }};

  Rig() {
    tools.set("scutil --get ComputerName", "Anna's  MacBook Pro\n");
    tools.set("sw_vers -productVersion", "14.5\n");
    tools.set(kBrand, "Apple M1 Pro\n");
    tools.set("sysctl -n hw.physicalcpu", "10\n");
    tools.set("sysctl -n hw.logicalcpu", "10\n");
    tools.set(kMem, "34359738368\n");
    tools.set("sysctl -n hw.model", "MacBookPro18,3\n");
    tools.set(kProfiler, fixture("displays_apple.json"));
    tools.set(kBoot, "{ sec = 1791769118, usec = 575056 } Sun Oct 11 20:38:38 2026\n");
    tools.set(kTop, fixture("top_l2.txt"));
    tools.set(kVM, fixture("vm_stat_apple.txt"));
    tools.set(kIoreg, fixture("ioreg_apple.txt"));
    tools.set(kNetstat, fixture("netstat_ib.txt"));
  }
};

// The computer name is set with two blanks in a row and expected with one, which shows that names
// are cleaned and not only trimmed.
TEST(MacSpecs, Full) {
  Rig r;
  EXPECT_EQ(
      dump(r.c.Specs(base::Context::Background())),
      R"({"hostname":"Anna's MacBook Pro","os":"macOS 14.5","cpu":"Apple M1 Pro",)"
      R"("cores":10,"threads":10,"mem_total":34359738368,"board":"MacBookPro18,3",)"
      R"("gpus":[{"name":"Apple M1 Pro"}],"disks":[{"name":"Macintosh HD","total":494384795648}]})");
}

TEST(MacSpecs, ToolsThatFailOrSayNothing) {
  Rig r;
  r.tools.fail("scutil --get ComputerName");
  r.tools.set("sw_vers -productVersion", "  \n ");
  // Specs has no zero check of its own, so this relies on the number parser giving no value for 0.
  // The blank answer for logical processors below counts as no output and leads to the run time's
  // count.
  r.tools.set("sysctl -n hw.physicalcpu", "0\n");
  r.tools.set("sysctl -n hw.logicalcpu", "\n");
  r.tools.fail(kMem);
  r.tools.fail("sysctl -n hw.model");
  r.disks.clear();
  auto s = r.c.Specs(base::Context::Background());
  EXPECT_EQ(s.Hostname, detail::hostName());
  EXPECT_EQ(s.OS, "");
  EXPECT_FALSE(s.Cores);
  EXPECT_EQ(s.Threads, detail::usableProcessors());
  EXPECT_FALSE(s.MemTotal);
  auto j = dump(s);
  for (auto key : {"\"os\"", "\"cores\"", "\"mem_total\"", "\"board\"", "\"disks\""}) {
    EXPECT_EQ(j.find(key), std::string::npos) << key << " in " << j;
  }
}

TEST(MacSpecs, DisplayReportCachedOnceParsed) {
  Rig r;
  auto ctx = base::Context::Background();
  (void)r.c.Specs(ctx);
  (void)r.c.Sample(ctx);
  (void)r.c.Specs(ctx);
  // The calls in between include a Sample, so this also shows that both methods share one cache.
  EXPECT_EQ(r.tools.runs(kProfiler), 1);
  EXPECT_EQ(r.tools.runs(kMem), 1);  // the memory size is read once too
}

TEST(MacSpecs, DisplayReportFailureFallsBackAndWaits) {
  Rig r;
  auto ctx = base::Context::Background();
  // A report that parses to an empty list is treated like a failed run: it starts the wait and is
  // not cached as final.
  r.tools.set(kProfiler, R"({"SPDisplaysDataType":[]})");  // parses, but names nothing
  auto s = r.c.Specs(ctx);
  ASSERT_EQ(s.GPUs.size(), 1u);
  EXPECT_EQ(dump(s.GPUs[0]), R"({"name":"Apple M1 Pro"})");  // the brand string, no memory

  r.now += std::chrono::minutes(9);
  (void)r.c.Specs(ctx);
  EXPECT_EQ(r.tools.runs(kProfiler), 1);  // not again within 10 minutes

  // Now exactly 10 minutes after the failure, the first moment at which a retry is allowed. The
  // full report then replaces the fallback card.
  r.now += std::chrono::minutes(1);
  r.tools.set(kProfiler, fixture("displays_intel_amd.json"));
  s = r.c.Specs(ctx);
  EXPECT_EQ(r.tools.runs(kProfiler), 2);
  ASSERT_EQ(s.GPUs.size(), 2u);
  EXPECT_EQ(s.GPUs[1].MemTotal, 4ull << 30);
}

TEST(MacSpecs, NoFallbackWithoutAnAppleBrand) {
  Rig r;
  r.tools.fail(kProfiler);
  r.tools.set(kBrand, "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz\n");
  auto j = dump(r.c.Specs(base::Context::Background()));
  EXPECT_EQ(j.find("\"gpus\""), std::string::npos) << j;
  r.tools.set(kBrand, "Apple\n");  // "Apple " needs its blank
  // Without this step the empty list from the first call would be served again and the new brand
  // string would not be tested.
  r.now += std::chrono::minutes(10);
  EXPECT_TRUE(r.c.Specs(base::Context::Background()).GPUs.empty());
}

TEST(MacSample, FullAndNetworkFromTheSecond) {
  Rig r;
  auto ctx = base::Context::Background();
  // No network keys in the first sample, and no memory total for the graphics, since neither the
  // accelerator nor the display report gives one.
  auto first = r.c.Sample(ctx);
  EXPECT_EQ(dump(first),
            R"({"cpu":15.8,"mem_used":21113208832,"mem_total":34359738368,)"
            R"("gpus":[{"util":45,"mem_used":436207616}],)"
            R"("disks":[{"name":"Macintosh HD","used":250000000000,"total":494384795648}],)"
            R"("uptime":3600})");

  // en0 got 10 MB more and sent 1 MB more in 10 s; en1 unchanged.
  r.now += std::chrono::seconds(10);
  r.tools.set(kNetstat,
              "Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll\n"
              "en0 1500 <Link#6> f8:1e:df:d9:2b:64 1 0 13057081883 1 0 6653036717 0\n"
              "en1* 1500 <Link#7> d4:9a:20:0d:e6:ec 0 0 0 0 0 841 0\n");
  auto second = r.c.Sample(ctx);
  EXPECT_EQ(second.NetDown, 1000000.0);
  EXPECT_EQ(second.NetUp, 100001.0);  // 1000005 bytes / 10 s = 100000.5, away from zero
  // Uptime follows the clock from the stored boot time. Only whole seconds of that time count:
  // with its 575056 microseconds included, the first sample would have been cut to 3599.
  EXPECT_EQ(second.Uptime, 3610u);
  EXPECT_EQ(r.tools.runs(kBoot), 1);  // boot time read once
}

TEST(MacSample, EachFailingToolLeavesOnlyItsKeysOut) {
  // Pairs a tool with the keys that must vanish when it fails. Without the installed size, memory
  // in use goes too, although vm_stat still answers.
  struct Case {
    const char* tool;
    std::vector<std::string> gone;
  } cases[] = {
      {kTop, {"cpu"}},
      {kVM, {"mem_used", "mem_total"}},
      {kIoreg, {"gpus"}},
      {kNetstat, {"net_down", "net_up"}},
      {kMem, {"mem_used", "mem_total"}},
      {kBoot, {"uptime"}},
  };
  for (const auto& c : cases) {
    Rig r;
    auto ctx = base::Context::Background();
    // Boot time and memory size are cached once read, so these two tools must fail from the start.
    // The others fail only after the baseline sample, or the network keys would be missing in
    // every case.
    if (std::string(c.tool) == kBoot || std::string(c.tool) == kMem) r.tools.fail(c.tool);
    (void)r.c.Sample(ctx);  // the network baseline
    r.tools.fail(c.tool);
    r.now += std::chrono::seconds(10);
    auto j = base::ParseJson(dump(r.c.Sample(ctx)));
    ASSERT_TRUE(j.ok());
    for (auto key :
         {"cpu", "mem_used", "mem_total", "gpus", "net_down", "net_up", "disks", "uptime"}) {
      // Checked both ways: the listed keys must be absent and all the others present, so a failure
      // that spreads to another figure is caught.
      bool gone = std::find(c.gone.begin(), c.gone.end(), key) != c.gone.end();
      EXPECT_EQ(!j->contains(key), gone) << c.tool << ": " << key << " in " << j->dump();
    }
  }
}

TEST(MacSample, BootTimeTriedAgainUntilRead) {
  Rig r;
  auto ctx = base::Context::Background();
  r.tools.set(kBoot, "{ usec = 0 }\n");  // no seconds field
  EXPECT_FALSE(r.c.Sample(ctx).Uptime);
  r.tools.set(kBoot, "{ sec = 1791769118, usec = 0 }\n");
  EXPECT_EQ(r.c.Sample(ctx).Uptime, 3600u);
  EXPECT_EQ(r.tools.runs(kBoot), 2);
  // This is 118 seconds before the boot time. That time is already cached, so the missing uptime
  // comes from the clock and not from the tool.
  r.now = base::FromUnix(1791769000);  // clock before the boot time: no uptime
  EXPECT_FALSE(r.c.Sample(ctx).Uptime);
}

TEST(MacSample, MemoryHeldToTheInstalledSize) {
  Rig r;
  // 1 GiB installed, while the vm_stat fixture amounts to 21113208832 bytes in use, so the used
  // figure is cut to the total.
  r.tools.set(kMem, "1073741824\n");
  auto s = r.c.Sample(base::Context::Background());
  EXPECT_EQ(s.MemUsed, 1073741824u);
  EXPECT_EQ(s.MemTotal, 1073741824u);
}

TEST(MacSample, GraphicsPairedWithDisplays) {
  Rig r;
  r.tools.set(kProfiler, fixture("displays_intel_amd.json"));
  r.tools.set(kIoreg, fixture("ioreg_intel_amd.txt"));  // amd listed first
  auto s = r.c.Sample(base::Context::Background());
  // Pairing cannot go by position, because the two tools list the cards in opposite orders. A swap
  // would exchange the loads of 7 and 12.
  ASSERT_EQ(s.GPUs.size(), 2u);
  // Intel first as the display report lists it; its total from the display's shared memory.
  EXPECT_EQ(dump(s.GPUs[0]), R"({"util":7,"mem_used":268435456,"mem_total":1610612736})");
  EXPECT_EQ(dump(s.GPUs[1]), R"({"util":12,"mem_used":1610612736,"mem_total":4294967296})");

  // One display and two accelerators: no "gpus" at all.
  Rig one;
  // This Rig keeps its single-display report, so two accelerators cannot be matched to it. Leaving
  // the list out avoids giving one card's figures to another.
  one.tools.set(kIoreg, fixture("ioreg_intel_amd.txt"));
  EXPECT_TRUE(one.c.Sample(base::Context::Background()).GPUs.empty());
}

}  // namespace
}  // namespace orvel::measure
