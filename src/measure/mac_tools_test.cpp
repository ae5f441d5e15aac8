// The macOS collector end to end with the real runner: small stand-in scripts for the tools are put
// first on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "measure/mac_collector.h"

namespace orvel::measure {
namespace {

const std::string kData = std::string(ORVEL_SOURCE_DIR) + "/src/measure/testdata/";

// Each test gets a fresh directory ahead of the old PATH, so a script written by tool() shadows a
// real tool of the same name while sh, cat and env are still found in the old entries. files_
// lists what TearDown deletes first, because rmdir removes a directory only when it is empty.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/measure-tools-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    oldPath_ = base::Getenv("PATH");
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    // A name is listed twice when a test replaces a script; the second unlink fails and is
    // ignored.
    for (const auto& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  // Writing the same name again replaces the earlier script, so a test can call macTools() and
  // then override one tool. Mode 0755 lets the runner execute it.
  void tool(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    ASSERT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755).ok());
    files_.push_back(path);
  }
  // Creates nothing: it registers a file that a script will write, so that TearDown can remove it.
  std::string path(const std::string& name) {
    files_.push_back(dir_ + "/" + name);
    return dir_ + "/" + name;
  }
  void macTools() {
    tool("top", "cat '" + kData + "top_l2.txt'");
    tool("vm_stat", "cat '" + kData + "vm_stat_apple.txt'");
    tool("ioreg", "cat '" + kData + "ioreg_apple.txt'");
    tool("netstat", "cat '" + kData + "netstat_ib.txt'");
    tool("system_profiler", "cat '" + kData + "displays_apple.json'");
    // The script looks at the second argument, so it answers calls of the form "sysctl FLAG NAME"
    // and fails for a name it does not list.
    tool("sysctl",
         "case \"$2\" in\n"
         "  hw.memsize) echo 34359738368 ;;\n"
         "  kern.boottime) echo '{ sec = 1700000000, usec = 0 } Tue Nov 14 22:13:20 2023' ;;\n"
         "  machdep.cpu.brand_string) echo 'Apple M1 Pro' ;;\n"
         "  *) exit 1 ;;\n"
         "esac");
  }

  std::string dir_;
  std::string oldPath_;
  std::vector<std::string> files_;
};

TEST_F(Tools, RunCommandPutsTheCLocaleInForce) {
  tool("showenv", "env; echo oops >&2");
  ::setenv("LC_ALL", "fr_FR.UTF-8", 1);
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  auto r = runCommand(base::Context::Background(), {"showenv", {}});
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // The lines are counted because an environment holding both the inherited French entry and the C
  // one would list the variable twice.
  int lcAll = 0, lang = 0;
  for (auto line : base::Lines(r.output)) {
    if (line.substr(0, 7) == "LC_ALL=") {
      lcAll++;
      EXPECT_EQ(line, "LC_ALL=C");
    }
    if (line.substr(0, 5) == "LANG=") {
      lang++;
      EXPECT_EQ(line, "LANG=C");
    }
  }
  EXPECT_EQ(lcAll, 1);
  EXPECT_EQ(lang, 1);
  EXPECT_EQ(r.output.find("oops"), std::string::npos);  // only stdout is captured
}

TEST_F(Tools, RunCommandFailures) {
  tool("failing", "echo partial; exit 3");
  EXPECT_FALSE(runCommand(base::Context::Background(), {"failing", {}}).err.ok());
  EXPECT_FALSE(runCommand(base::Context::Background(), {"no-such-tool-here", {}}).err.ok());
}

TEST_F(Tools, SampleWithAHangingTool) {
  macTools();
  std::string pidFile = path("ioreg.pid");
  // exec keeps the shell's process id for sleep, so the id in the file is that of the process that
  // hangs. Without it sleep would be a child with another id and the check below would miss it.
  tool("ioreg", "echo $$ > '" + pidFile + "'; exec sleep 30");
  MacCollector::Limits limits;
  limits.tool = std::chrono::milliseconds(300);
  limits.top = std::chrono::seconds(3);
  limits.profiler = std::chrono::seconds(3);
  std::vector<DiskUsage> disks = {{"Macintosh HD", 1, 2}};
  MacCollector c(
      runCommand, base::Now, [&] { return disks; }, limits);

  auto ctx = base::Context::Background();
  auto first = c.Sample(ctx);
  auto second = c.Sample(ctx);

  // ioreg was killed at its limit; the other three still count.
  auto pid = base::ReadFile(pidFile, 64 << 20);
  ASSERT_TRUE(pid.ok());
  auto n = base::ParseInt64(base::TrimSpace(*pid));
  ASSERT_TRUE(n);
  // Signal 0 delivers nothing and just tests that the process exists. ESRCH also shows that it was
  // reaped, since kill still succeeds on a zombie.
  EXPECT_EQ(::kill(static_cast<pid_t>(*n), 0), -1);
  EXPECT_EQ(errno, ESRCH);

  EXPECT_EQ(first.CPU, 15.8);
  EXPECT_EQ(first.MemUsed, 21113208832u);
  EXPECT_TRUE(first.GPUs.empty());
  EXPECT_FALSE(first.NetDown);  // first reading: baseline only
  EXPECT_TRUE(first.Uptime);
  EXPECT_EQ(second.NetDown, 0.0);  // same counters again
  EXPECT_EQ(second.NetUp, 0.0);
  EXPECT_EQ(second.Disks.size(), 1u);
}

TEST_F(Tools, SpecsAndComputerName) {
  macTools();
  // The name arrives with a line break, a run of spaces and two NUL bytes; the expected "Studio
  // Mac" has the whitespace joined into one space and the NULs gone.
  tool("scutil", "printf 'Studio\\n  Mac\\0\\0'");
  tool("sw_vers", "echo 14.5");
  MacCollector c(runCommand, base::Now, [] { return std::vector<DiskUsage>{}; });
  auto s = c.Specs(base::Context::Background());
  EXPECT_EQ(s.Hostname, "Studio Mac");
  EXPECT_EQ(s.OS, "macOS 14.5");
  EXPECT_EQ(s.CPU, "Apple M1 Pro");
  EXPECT_EQ(s.MemTotal, 34359738368u);
  ASSERT_EQ(s.GPUs.size(), 1u);
  EXPECT_FALSE(s.Cores);  // the stand-in sysctl knows no hw.physicalcpu
  EXPECT_EQ(MacComputerName(base::Context::Background()), "Studio Mac");

  // A failing scutil forces the fallback to the host name.
  tool("scutil", "exit 1");
  EXPECT_EQ(MacComputerName(base::Context::Background()), detail::hostName());
}

TEST_F(Tools, CancelledCallRunsNothing) {
  macTools();
  std::string marker = path("ran");
  // touch comes before cat, so the marker would appear if top were started at all, even if its
  // output were then thrown away.
  tool("top", "touch '" + marker + "'; cat '" + kData + "top_l2.txt'");
  MacCollector c;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto s = c.Sample(ctx);
  EXPECT_FALSE(s.CPU);
  EXPECT_FALSE(s.MemUsed);
  EXPECT_FALSE(base::FileExists(marker));
}

}  // namespace
}  // namespace orvel::measure
