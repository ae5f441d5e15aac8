#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/skip.h"
#include "measure/linux_collector.h"
#include "measure/test_util.h"

namespace orvel::measure {
namespace {

// Compares figures as JSON text, so a key that should be absent, or one in another order, fails
// the test as a wrong value would.
std::string dump(const auto& v) {
  base::OrderedJson j;
  to_json(j, v);
  return base::DumpJson(j);
}

TEST(LinuxParsers, ProcStat) {
  auto st = detail::parseProcStat(fixture("linux/stat"));
  ASSERT_TRUE(st);
  // user nice system idle iowait irq softirq steal; guest columns are inside user
  EXPECT_EQ(st->total, 149489u + 16450u + 1952564u + 814u + 737u + 4884u);
  EXPECT_EQ(st->busy, st->total - 1952564u - 814u);
  EXPECT_TRUE(detail::parseProcStat("cpu 1 2 3 4\n"));  // old kernels: four columns
  EXPECT_FALSE(detail::parseProcStat("cpu 1 2 3\n"));
  EXPECT_FALSE(detail::parseProcStat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(detail::parseProcStat("cpu 1 x 3 4\n"));
}

TEST(LinuxParsers, Meminfo) {
  auto m = detail::parseMeminfo(fixture("linux/meminfo"));
  EXPECT_EQ(m.total, 24680460ull * 1024);
  EXPECT_EQ(m.available, 20062484ull * 1024);
  m = detail::parseMeminfo("MemTotal: 10 MB\nMemFree: 5 kB\n");
  EXPECT_FALSE(m.total);  // only kB is a unit /proc uses
  EXPECT_FALSE(m.available);
}

TEST(LinuxParsers, NetDevAndInterfaces) {
  auto m = detail::parseNetDev(fixture("linux/net_dev"));
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("eth0").recv, 37452020u);
  EXPECT_EQ(m.at("eth0").sent, 124155u);
  EXPECT_EQ(m.at("lo").recv, 12837u);
  EXPECT_EQ(detail::defaultRouteInterfaces(fixture("linux/net_route")),
            std::vector<std::string>{"eth0"});
  for (auto n :
       {"lo", "docker0", "veth1a2b3c", "br-5f2e", "virbr0", "wg0", "tailscale0", "tun0", "ifb0"}) {
    EXPECT_TRUE(detail::isVirtualInterfaceName(n)) << n;
  }
  for (auto n : {"eth0", "enp3s0", "wlan0", "wlp2s0", "bond0", "lon0x"}) {
    EXPECT_FALSE(detail::isVirtualInterfaceName(n)) << n;
  }
}

TEST(LinuxParsers, OSRelease) {
  EXPECT_EQ(detail::parseOSRelease(fixture("linux/os-release")), "Debian GNU/Linux 12");
  EXPECT_EQ(detail::parseOSRelease("NAME=\"Fedora \\\"Linux\\\"\"\nVERSION_ID=40\n"),
            "Fedora \"Linux\" 40");
  EXPECT_EQ(detail::parseOSRelease("NAME='Arch Linux'\n"), "Arch Linux");  // rolling: no version
  EXPECT_EQ(detail::parseOSRelease("# comment\nPRETTY_NAME=\"Some Linux\"\n"), "Some Linux");
  EXPECT_EQ(detail::parseOSRelease(""), "");
}

TEST(LinuxParsers, CPUInfo) {
  // three processors, two of them on core 0
  auto info = detail::parseCPUInfo(fixture("linux/cpuinfo"));
  EXPECT_EQ(info.model, "Intel(R) Xeon(R) Processor @ 2.00GHz");
  EXPECT_EQ(info.cores, 2);
  EXPECT_EQ(info.threads, 3);
  // arm64 kernels name no cores and often no model
  info = detail::parseCPUInfo("processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\n");
  EXPECT_EQ(info.model, "");
  EXPECT_FALSE(info.cores);
  EXPECT_EQ(info.threads, 2);
}

TEST(LinuxParsers, UptimeAndMounts) {
  EXPECT_EQ(detail::parseUptime(fixture("linux/uptime")), 1327u);
  EXPECT_FALSE(detail::parseUptime("abc 1"));
  EXPECT_EQ(detail::mountSource(fixture("linux/mounts"), "/"), "vda");
  EXPECT_EQ(detail::mountSource("/dev/sda1 / ext4 rw 0 0\noverlay / overlay rw 0 0\n", "/"),
            "overlay");  // the later mount hides the earlier
  EXPECT_EQ(detail::mountSource("proc /proc proc rw 0 0\n", "/"), "");
}

// A /proc, /sys and /etc of our own.
class FakeLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/measure-linux-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (auto d : {"/proc", "/proc/net", "/sys", "/sys/class", "/sys/class/net"}) {
      ASSERT_EQ(::mkdir((root_ + d).c_str(), 0700), 0);
    }
    put("/proc/stat", "cpu  1000 0 1000 8000 0 0 0 0 0 0\n");
    put("/proc/meminfo", fixture("linux/meminfo"));
    put("/proc/net/route", fixture("linux/net_route"));
    put("/proc/uptime", fixture("linux/uptime"));
    put("/proc/mounts", fixture("linux/mounts"));
    put("/proc/cpuinfo", fixture("linux/cpuinfo"));
    put("/os-release", fixture("linux/os-release"));
    netDev(1000, 2000);
    link("eth0", "../../devices/virtual/net/eth0");  // a container's veth, the way out
    link("ifb0", "../../devices/virtual/net/ifb0");
    link("dummy1", "../../devices/virtual/net/dummy1");
    link("enp3s0", "../../devices/pci0000:00/0000:00:03.0/net/enp3s0");

    opts_.proc = root_ + "/proc";
    opts_.sys = root_ + "/sys";
    opts_.osRelease = root_ + "/os-release";
    opts_.stat = [](const std::string& p) -> std::optional<detail::FsStats> {
      if (p != "/") return std::nullopt;
      return detail::FsStats{1000, 4096, 400};
    };
    opts_.now = [this] { return now_; };
    opts_.sleep = [this](const base::Context&, base::Duration d) {
      slept_ += d;
      put("/proc/stat", "cpu  1100 0 1150 8250 0 0 0 0 0 0\n");  // 250 busy of 500
      return base::Error();
    };
  }
  void TearDown() override { (void)std::system(("rm -rf '" + root_ + "'").c_str()); }

  void put(const std::string& rel, const std::string& text) {
    std::ofstream out(root_ + rel, std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << rel;
  }
  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), (root_ + "/sys/class/net/" + name).c_str()), 0);
  }
  // Gives all seven interfaces the same counters, so a rate shows how many were added up. Received
  // bytes are the first of the sixteen columns and sent bytes the ninth, here base + extra. eth9
  // has no link under /sys, and docker0 is known as virtual by its name alone.
  void netDev(std::uint64_t base, std::uint64_t extra) {
    std::string rows;
    for (auto n : {"lo", "ifb0", "dummy1", "docker0", "eth0", "enp3s0", "eth9"}) {
      rows += fmt::format("{:>6}: {} 1 0 0 0 0 0 0 {} 1 0 0 0 0 0 0\n", n, base, base + extra);
    }
    put("/proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
        "drop fifo colls carrier compressed\n" +
            rows);
  }

  std::string root_;
  LinuxCollector::Options opts_;
  base::Time now_ = base::FromUnix(1700000000);
  base::Duration slept_{};
};

TEST_F(FakeLinux, Samples) {
  LinuxCollector c(opts_);
  auto ctx = base::Context::Background();
  // Memory used is total less available: (24680460 - 20062484) * 1024 = 4728807424. There are no
  // network keys yet, as a rate needs an earlier reading.
  EXPECT_EQ(dump(c.Sample(ctx)),
            R"({"cpu":50,"mem_used":4728807424,"mem_total":25272791040,)"
            R"("disks":[{"name":"vda","used":2457600,"total":4096000}],"uptime":1327})");
  EXPECT_EQ(slept_, opts_.firstGap);  // two readings for the first sample

  // 10 s later: eth0, enp3s0 and eth9 each got 1000 bytes more and sent 2000 more.
  now_ += std::chrono::seconds(10);
  // Received goes from 1000 to 2000 and sent from 3000 to 5000. Three counted interfaces over 10 s
  // make 3000 / 10 = 300 and 6000 / 10 = 600. eth0 counts although its link says virtual, because
  // it carries the default route.
  netDev(2000, 3000);
  put("/proc/stat", "cpu  1200 0 1150 8650 0 0 0 0 0 0\n");  // 100 busy of 500
  auto s = c.Sample(ctx);
  EXPECT_EQ(slept_, opts_.firstGap);  // later samples measure since the previous one
  EXPECT_EQ(s.CPU, 20.0);
  EXPECT_EQ(s.NetDown, 300.0);  // lo, ifb0, dummy1 and docker0 left out
  EXPECT_EQ(s.NetUp, 600.0);
}

TEST_F(FakeLinux, SpecsFromTheFiles) {
  LinuxCollector c(opts_);
  auto s = c.Specs(base::Context::Background());
  EXPECT_EQ(s.Hostname, detail::hostName());
  EXPECT_EQ(s.OS, "Debian GNU/Linux 12");
  EXPECT_EQ(s.CPU, "Intel(R) Xeon(R) Processor @ 2.00GHz");
  EXPECT_EQ(s.Cores, 2);
  EXPECT_EQ(s.Threads, 3);
  EXPECT_EQ(s.MemTotal, 24680460ull * 1024);
  // The fake /sys holds nothing but class/net, so no board name can be found.
  EXPECT_EQ(s.Board, "");
  ASSERT_EQ(s.Disks.size(), 1u);
  EXPECT_EQ(dump(s.Disks[0]), R"({"name":"vda","total":4096000})");
}

TEST_F(FakeLinux, WhatCannotBeReadIsLeftOut) {
  opts_.proc = root_ + "/nothing";
  opts_.osRelease = root_ + "/nothing";
  opts_.stat = [](const std::string&) { return std::optional<detail::FsStats>(); };
  LinuxCollector c(opts_);
  auto ctx = base::Context::Background();
  EXPECT_EQ(dump(c.Sample(ctx)), "{}");
  // The second call matters: it would be the first to show network rates if a baseline had been
  // stored.
  EXPECT_EQ(dump(c.Sample(ctx)), "{}");
  auto s = c.Specs(ctx);
  EXPECT_EQ(s.OS, "");
  EXPECT_EQ(s.CPU, "");
  EXPECT_FALSE(s.MemTotal);
  EXPECT_EQ(s.Threads, detail::usableProcessors());  // the run time's count
}

TEST_F(FakeLinux, CancelledFirstGapGivesNoCPU) {
  // An error from the wait means there is no second reading, so the processor figure is left out
  // instead of being worked out from one.
  opts_.sleep = [](const base::Context&, base::Duration) { return base::ErrCanceled(); };
  LinuxCollector c(opts_);
  EXPECT_FALSE(c.Sample(base::Context::Background()).CPU);
}

// The figures of this machine against the tools that show them.
std::string tool(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.extraEnv = {"LC_ALL=C", "LANG=C"};
  auto r = base::RunProcess(base::Context::Background(), o);
  return r.err ? "" : r.output;
}

TEST(LinuxOracle, MemoryAndDiskMatchFreeAndDf) {
  std::string free = tool({"free", "-b"});
  std::string df = tool({"df", "-B1", "--output=size,avail", "/"});
  if (free.empty() || df.empty()) ORVEL_SKIP_MISSING() << "free or df missing";
  LinuxCollector::Options o;
  // Shortens the wait in the first Sample, which would otherwise take the default second.
  o.firstGap = std::chrono::milliseconds(20);
  LinuxCollector c(o);
  auto ctx = base::Context::Background();
  auto specs = c.Specs(ctx);
  auto s = c.Sample(ctx);

  // free -b: "Mem: total used free shared buff/cache available"
  std::vector<std::string_view> mem;
  for (auto line : base::Lines(free)) {
    if (line.substr(0, 4) == "Mem:") mem = base::Fields(line);
  }
  ASSERT_GE(mem.size(), 7u);
  EXPECT_EQ(specs.MemTotal, base::ParseUint64(mem[1]));
  EXPECT_EQ(s.MemTotal, base::ParseUint64(mem[1]));
  ASSERT_TRUE(s.MemUsed);
  auto available = base::ParseUint64(mem[6]);
  ASSERT_TRUE(available);
  // Memory in use moves between the two readings, so 256 MiB of difference is allowed. The
  // installed total does not move and is compared exactly.
  EXPECT_NEAR(static_cast<double>(*s.MemUsed), static_cast<double>(*s.MemTotal - *available),
              256.0 * (1 << 20));

  auto lines = base::Lines(df);
  ASSERT_EQ(lines.size(), 2u);
  auto f = base::Fields(lines[1]);
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(s.Disks.size(), 1u);
  EXPECT_EQ(s.Disks[0].Total, base::ParseUint64(f[0]));
  auto avail = base::ParseUint64(f[1]);
  ASSERT_TRUE(avail);
  // Compared with size less avail, not with df's own used column, because blocks reserved for root
  // count as used here.
  EXPECT_NEAR(static_cast<double>(s.Disks[0].Used), static_cast<double>(s.Disks[0].Total - *avail),
              256.0 * (1 << 20));

  EXPECT_TRUE(s.CPU);
  EXPECT_TRUE(s.Uptime);
  std::string nproc = tool({"getconf", "_NPROCESSORS_ONLN"});
  if (!nproc.empty()) {
    EXPECT_EQ(specs.Threads, base::ParseInt64(base::TrimSpace(nproc)));
  }
}

}  // namespace
}  // namespace orvel::measure
