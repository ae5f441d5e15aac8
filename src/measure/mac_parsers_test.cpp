#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "measure/detail.h"
#include "measure/test_util.h"

namespace orvel::measure::detail {
namespace {

TEST(TopCPU, RealOutputTakesTheSecondSample) {
  // First sample 58.57% idle (since boot), second 84.21%.
  auto cpu = parseTopCPU(fixture("top_l2.txt"));
  ASSERT_TRUE(cpu);
  // 100 - 84.21 is 15.79, rounded to 15.8. Taking the first sample would give 41.4.
  EXPECT_DOUBLE_EQ(roundTenth(*cpu), 15.8);
}

TEST(TopCPU, Cases) {
  // An empty want means the parser must refuse the text, which differs from a want of 0.0.
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"CPU usage: 10% user, 10% sys, 80% idle\nCPU usage: 2.5% user, 10% sys, 87.5% idle\n", 12.5},
      {"CPU usage: 2,5% user, 10,0% sys, 87,5% idle\n", 12.5},  // decimal comma
      {"CPU usage: 0% user, 0% sys, 100.4% idle\n", 0.0},       // held to 0
      {"CPU usage: 0% user, 0% sys, 101% idle\n", std::nullopt},
      {"CPU usage: 20% user, 10% sys, 70% idle\nCPU usage: n/a\n",
       30.0},                                                 // a later line without idle
      {"Load Avg: 1.0, 1.0, 1.0\n80% idle\n", std::nullopt},  // idle outside a CPU usage line
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseTopCPU(c.text);
    // Has to stop the test on a mismatch: the comparison below reads both optionals and is valid
    // only if they are filled together.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(Rounding, HalvesAwayFromZero) {
  EXPECT_DOUBLE_EQ(roundTenth(33.36), 33.4);
  EXPECT_DOUBLE_EQ(roundTenth(33.34), 33.3);
  // 0.25 is exact in binary, so the scaled value is exactly 2.5 and this really tests a half.
  EXPECT_DOUBLE_EQ(roundTenth(0.25), 0.3);
  // Rounding halves to even would give 2 here; 3.5 becomes 4 under either rule.
  EXPECT_DOUBLE_EQ(roundWhole(2.5), 3);
  EXPECT_DOUBLE_EQ(roundWhole(3.5), 4);
  EXPECT_DOUBLE_EQ(roundWhole(1234.49), 1234);
  EXPECT_DOUBLE_EQ(clampPercent(-0.4), 0);
  EXPECT_DOUBLE_EQ(clampPercent(100.4), 100);
}

TEST(VMStat, RealOutput) {
  auto st = parseVMStat(fixture("vm_stat_apple.txt"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pageSize, 16384u);
  // The figure is larger than 32 bits can hold, so it also checks the width of the stored values.
  EXPECT_EQ(st->values.at("Translation faults"), 5953400673u);  // quoted name
  EXPECT_EQ(st->values.at("Pages free"), 7015u);                // value without its full stop
  // wired + (anonymous - purgeable) + compressor
  EXPECT_EQ(st->used(), 16384ull * (298060u + (390440u - 6682u) + 606830u));
}

// Each body is put after a header with a page size of 16384, so the expected values read as that
// size times a page count.
TEST(VMStat, UsedRules) {
  auto used = [](const std::string& body) {
    auto st = parseVMStat("Mach Virtual Memory Statistics: (page size of 16384 bytes)\n" + body);
    return st ? st->used() : std::nullopt;
  };
  // Shared by several cases: 120000 pages before anonymous or active ones are added.
  const std::string wired = "Pages wired down: 100000.\nPages occupied by compressor: 20000.\n";
  // 100000 + (300000 - 50000) + 20000 = 370000 pages.
  EXPECT_EQ(used(wired + "Anonymous pages: 300000.\nPages purgeable: 50000.\n"),
            16384ull * 370000u);
  // purgeable not smaller than anonymous: nothing is taken off
  EXPECT_EQ(used(wired + "Anonymous pages: 300000.\nPages purgeable: 400000.\n"),
            16384ull * 420000u);
  // older systems without anonymous pages
  EXPECT_EQ(used(wired + "Pages active: 5000.\n"), 16384ull * 125000u);
  // Without a compressor line the count is 10 + 5, as a missing compressor is taken as 0.
  EXPECT_EQ(used("Pages wired down: 10.\nPages active: 5.\n"), 16384ull * 15u);  // no compressor
  EXPECT_EQ(used(wired), std::nullopt);                                          // neither
  // Wired pages are required even when both of the other counts are there.
  EXPECT_EQ(used("Pages active: 5.\nAnonymous pages: 4.\n"), std::nullopt);      // no wired
  // a later line replaces an earlier one; unreadable values are ignored
  EXPECT_EQ(
      used("Pages wired down: 1.\nPages wired down: 2.\nPages active: x.\nPages active: 3.\n"),
      16384ull * 5u);
  // wrapping around 2^64 gives no value rather than a small one
  EXPECT_EQ(used("Pages wired down: 18446744073709551615.\nPages active: 2.\n"), std::nullopt);
}

// The first text has a value but no page size, the second a page size but no value, the third
// neither.
TEST(VMStat, NotOK) {
  EXPECT_FALSE(parseVMStat("Pages wired down: 100.\n"));  // no page size
  EXPECT_FALSE(parseVMStat("Mach Virtual Memory Statistics: (page size of 4096 bytes)\n"));
  EXPECT_FALSE(parseVMStat(""));
}

TEST(Ioreg, RealAppleOutput) {
  auto accels = parseIoreg(fixture("ioreg_apple.txt"));
  ASSERT_EQ(accels.size(), 1u);
  EXPECT_EQ(accels[0].klass, "AGXAcceleratorG13X");
  EXPECT_EQ(accels[0].vendor(), "apple");
  EXPECT_EQ(accels[0].util, 45.0);
  // not the "(driver)" key that comes first on the line
  EXPECT_EQ(accels[0].memUsed, 436207616u);
  // The total is derived from the vram keys alone, so memory read from the system-memory key
  // leaves it empty.
  EXPECT_EQ(accels[0].memTotal, std::nullopt);
}

TEST(Ioreg, RealIntelAmdOutput) {
  auto accels = parseIoreg(fixture("ioreg_intel_amd.txt"));
  ASSERT_EQ(accels.size(), 2u);
  EXPECT_EQ(accels[0].vendor(), "amd");
  EXPECT_EQ(accels[0].memUsed, 1610612736u);
  // The sum is 4294967296, exactly 4 GiB and one more than 32 bits can hold, hence the 64-bit
  // literals.
  EXPECT_EQ(accels[0].memTotal, 1610612736ull + 2684354560ull);  // used + free
  EXPECT_EQ(accels[1].vendor(), "intel");
  EXPECT_EQ(accels[1].memUsed, 268435456u);
}

// Feeds single statistics lines with no object line before them, so the class must stay empty
// throughout. The rows cover the limit of 100 on utilisation, blanks around the equals sign, and
// which memory keys are used together.
TEST(Ioreg, StatisticsLines) {
  struct Case {
    const char* line;
    std::optional<double> util;
    std::optional<std::uint64_t> used, total;
  } cases[] = {
      {R"("PerformanceStatistics" = {"Device Utilization %"=150})", std::nullopt, {}, {}},
      {R"("PerformanceStatistics" = {"Device Utilization %" = 100})", 100.0, {}, {}},
      // the system-memory key wins over the vram keys
      {R"("PerformanceStatistics" = {"vramUsedBytes"=5,"vramFreeBytes"=6,"In use system memory"=7})",
       std::nullopt, 7u, std::nullopt},
      {R"("PerformanceStatistics" = {"vramFreeBytes"=6})", std::nullopt, std::nullopt,
       std::nullopt},
      {R"("PerformanceStatistics" = {"vramUsedBytes"=5})", std::nullopt, 5u, std::nullopt},
      {R"("PerformanceStatistics" = {})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parseIoreg(c.line);
    ASSERT_EQ(a.size(), 1u) << c.line;  // appended even with no numbers
    EXPECT_EQ(a[0].util, c.util) << c.line;
    EXPECT_EQ(a[0].memUsed, c.used) << c.line;
    EXPECT_EQ(a[0].memTotal, c.total) << c.line;
    EXPECT_EQ(a[0].klass, "") << c.line;
  }
}

// Two statistics lines follow one object line. The second must not inherit the class, or one
// object would count as two accelerators of the same vendor.
TEST(Ioreg, ClassIsUsedOnce) {
  auto a = parseIoreg(
      "  | +-o AGXAcceleratorG14X  <class AGXAcceleratorG14X, id 0x1>\n"
      "  |   \"PerformanceStatistics\" = {\"Device Utilization %\"=1}\n"
      "  |   \"PerformanceStatistics\" = {\"Device Utilization %\"=2}\n");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].klass, "AGXAcceleratorG14X");
  EXPECT_EQ(a[1].klass, "");
}

TEST(Vendor, OfClass) {
  EXPECT_EQ(vendorOfClass("AGXAcceleratorG13X"), "apple");
  EXPECT_EQ(vendorOfClass("AMDRadeonX6000_AMDNavi14GraphicsAccelerator"), "amd");
  EXPECT_EQ(vendorOfClass("IntelAccelerator"), "intel");
  // Found through "igaccel", as the name does not contain "intel".
  EXPECT_EQ(vendorOfClass("IGAccelerator"), "intel");
  EXPECT_EQ(vendorOfClass("nvAccelerator"), "nvidia");
  // The generic class name matches no vendor word, which makes alignAccels fall back to registry
  // order.
  EXPECT_EQ(vendorOfClass("IOAccelerator"), "");
}

// Sets the vendor directly, so the pairing is tested apart from parseDisplays.
Display display(const std::string& vendor) {
  Display d;
  d.gpu.Name = vendor + " gpu";
  d.vendor = vendor;
  return d;
}
// The utilisation serves as a tag: the pairing does not look at it, so it shows which accelerator
// ended up at which place.
Accel accel(const std::string& klass, double util) {
  Accel a;
  a.klass = klass;
  a.util = util;
  return a;
}

TEST(AlignAccels, Pairing) {
  // one Apple display, one AGX accelerator
  auto r = alignAccels({display("apple")}, {accel("AGXAcceleratorG13X", 1)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].util, 1.0);
  // displays intel, amd; accelerators amd first: display order
  r = alignAccels({display("intel"), display("amd")},
                  {accel("AMDRadeonX6000", 1), accel("IntelAccelerator", 2)});
  ASSERT_TRUE(r);
  // The Intel accelerator, second in the registry, comes first because its display does.
  EXPECT_EQ((*r)[0].util, 2.0);
  EXPECT_EQ((*r)[1].util, 1.0);
  // classes that name no vendor: registry order
  r = alignAccels({display("intel"), display("amd")}, {accel("Foo", 1), accel("Bar", 2)});
  ASSERT_TRUE(r);
  // Tag 1 in first place shows that the input order was kept.
  EXPECT_EQ((*r)[0].util, 1.0);
  // two of the same vendor: registry order
  r = alignAccels({display("amd"), display("intel")}, {accel("IntelA", 1), accel("IntelB", 2)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].util, 1.0);
  // a display vendor without its accelerator: registry order
  r = alignAccels({display(""), display("amd")}, {accel("IntelA", 1), accel("AMDx", 2)});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].util, 1.0);
  // counts differ: nothing
  EXPECT_FALSE(alignAccels({display("apple")}, {accel("AGX1", 1), accel("AGX2", 2)}));
  // No accelerators for one display is a difference in counts too, not an empty list.
  EXPECT_FALSE(alignAccels({display("apple")}, {}));
}

TEST(Netstat, RealOutput) {
  auto m = parseNetstat(fixture("netstat_ib.txt"));
  // The exact size matters: one more entry would mean that a skipped interface got through.
  ASSERT_EQ(m.size(), 2u);  // lo0, gif0, stf0, anpi1, bridge0, awdl0, llw0, utun* left out
  EXPECT_EQ(m.at("en0").recv, 13047081883u);
  EXPECT_EQ(m.at("en0").sent, 6652036717u);
  EXPECT_EQ(m.at("en1").sent, 836u);  // "en1*" (down) under its name
}

TEST(Netstat, HeaderMovesTheColumns) {
  auto m = parseNetstat(fixture("netstat_ibd.txt"));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("en0").recv, 13047081883u);
  EXPECT_EQ(m.at("en0").sent, 6652036717u);
  // Without the header the default positions read other columns.
  std::string text = fixture("netstat_ibd.txt");
  // Cuts off the first line, so the parser is left with its built-in positions.
  auto noHeader = parseNetstat(text.substr(text.find('\n') + 1));
  // at() throws if en0 is absent, so this also checks that the row is still accepted and merely
  // read from the wrong columns.
  EXPECT_NE(noHeader.at("en0").recv, 13047081883u);
}

// No header is given, so the default positions 5 and 2 from the end apply. In the last row, with
// eleven fields, they point at 300 and 400.
TEST(Netstat, RowsThatDoNotCount) {
  auto m = parseNetstat(
      "en0 1500 <Link#6> aa:bb 1 0 100 2 0 200\n"           // 10 fields: counted
      "en2 1500 <Link#7> aa:bb 1 0 100 2 0\n"               // 9 fields
      "en3 1500 192.168.1 192.168.1.2 1 0 100 2 0 200 0\n"  // an address row
      "en4 1500 <Link#8> aa:bb 1 0 x 2 0 200 0\n"           // unreadable count
      "en0 1500 <Link#6> aa:bb 1 0 300 2 0 400 0\n");       // a later row replaces
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("en0").recv, 300u);
  EXPECT_EQ(m.at("en0").sent, 400u);
}

TEST(Netstat, SkippedInterfaces) {
  for (auto n : {"lo0", "lo", "utun0", "utun12", "ipsec0", "ppp0", "awdl0", "llw0", "bridge100",
                 "gif0", "stf0", "ap1", "anpi2", "vmenet0", "vnic0", "vmnet8"}) {
    EXPECT_TRUE(isSkippedInterface(n)) << n;
  }
  // These hold a prefix without a digit right after it, or not at the start, or hold none at all.
  // "en0lo" shows that a match inside the name does not count.
  for (auto n : {"en0", "en10", "apx", "bridgex", "utunnel", "en0lo"}) {
    EXPECT_FALSE(isSkippedInterface(n)) << n;
  }
}

// The calls build on each other, as each one replaces the baseline for the next, so their order
// cannot be changed.
TEST(NetMeter, Rates) {
  NetMeter m;
  base::Time t0 = base::FromUnix(1000);
  EXPECT_FALSE(m.update({{"en0", {1000, 500}}}, t0));  // baseline only
  // en0 receives 2000 bytes more while its sent count drops by 100. en1 appears for the first time
  // with large totals, which must not show up in the rates.
  auto r =
      m.update({{"en0", {3000, 400}}, {"en1", {999999, 999999}}}, t0 + std::chrono::seconds(2));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->down, 1000);  // 2000 bytes in 2 s
  EXPECT_DOUBLE_EQ(r->up, 0);       // went backwards; en1 is new
  // no interval: no rates, but the reading is kept
  EXPECT_FALSE(m.update({{"en0", {4000, 400}}}, t0 + std::chrono::seconds(2)));
  r = m.update({{"en0", {4500, 500}}}, t0 + std::chrono::milliseconds(2500));
  ASSERT_TRUE(r);
  // 500 bytes in half a second, measured from the 4000 of the call before. Had that reading been
  // dropped, the difference would be 1500 and the rate 3000.
  EXPECT_DOUBLE_EQ(r->down, 1000);
  EXPECT_DOUBLE_EQ(r->up, 200);
}

TEST(BootTime, Cases) {
  EXPECT_EQ(parseBootTime("{ sec = 1791769118, usec = 575056 } Sun Oct 11 20:38:38 2026\n"),
            base::FromUnix(1791769118));
  EXPECT_EQ(parseBootTime("{sec=5}"), base::FromUnix(5));
  EXPECT_EQ(parseBootTime("{ usec = 575056 }"), base::FromUnix(575056));  // "usec" holds "sec"
  // Zero seconds is refused as a boot time.
  EXPECT_FALSE(parseBootTime("{ sec = 0, usec = 0 }"));
  EXPECT_FALSE(parseBootTime("Sun Oct 11 20:38:38 2026"));
  // Too large for a signed 64-bit integer, so it already fails as a number, before the limit on
  // time points is applied.
  EXPECT_FALSE(parseBootTime("{ sec = 99999999999999999999 }"));
  // Past the year 2262: more than a time point holds.
  EXPECT_FALSE(parseBootTime("{ sec = 9300000000 }"));
  EXPECT_FALSE(parseBootTime("{ sec = 9223372036854775807 }"));
  // The last whole second that a signed 64-bit count of nanoseconds can hold, just inside the
  // limit.
  EXPECT_TRUE(parseBootTime("{ sec = 9223372036 }"));
}

TEST(Displays, RealOutput) {
  auto apple = parseDisplays(fixture("displays_apple.json"));
  ASSERT_EQ(apple.size(), 1u);
  EXPECT_EQ(apple[0].gpu.Name, "Apple M1 Pro");
  EXPECT_EQ(apple[0].vendor, "apple");
  // An entry without a readable memory size is kept, with its total left empty.
  EXPECT_FALSE(apple[0].gpu.MemTotal);

  auto two = parseDisplays(fixture("displays_intel_amd.json"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].gpu.Name, "Intel UHD Graphics 630");
  EXPECT_EQ(two[0].vendor, "intel");
  EXPECT_EQ(two[0].gpu.MemTotal, 1536ull << 20);  // the shared memory
  EXPECT_EQ(two[1].gpu.Name, "AMD Radeon Pro 5500M");
  EXPECT_EQ(two[1].vendor, "amd");
  EXPECT_EQ(two[1].gpu.MemTotal, 4ull << 30);
}

TEST(Displays, Fields) {
  // Six entries, of which three survive. The number under sppci_model is not a string and that
  // entry has no _name to fall back on; the fourth has a vendor but no name. The blank model of
  // the third falls back to "x".
  auto d = parseDisplays(R"J({"SPDisplaysDataType":[
      {"_name":"  Named by\n _name ", "spdisplays_vram":"lots", "spdisplays_vram_shared":"2 GB",
       "spdisplays_vendor":"Apple Intel"},
      {"sppci_model": 5, "spdisplays_vendor":"ATI (0x1002)"},
      {"sppci_model":"  ", "_name":"x", "spdisplays_vendor":"NVIDIA (0x10de)"},
      {"spdisplays_vendor":"sppci_vendor_amd"},
      "not an object",
      {"sppci_model":"Odd", "spdisplays_vendor":"Matrox"}]})J");
  ASSERT_EQ(d.size(), 3u);  // the one without a usable name, and the string, are skipped
  EXPECT_EQ(d[0].gpu.Name, "Named by _name");
  EXPECT_EQ(d[0].gpu.MemTotal, 2ull << 30);  // vram did not parse: shared
  EXPECT_EQ(d[0].vendor, "apple");           // apple is tested before intel
  EXPECT_EQ(d[1].gpu.Name, "x");
  EXPECT_EQ(d[1].vendor, "nvidia");
  // An unknown vendor keeps its entry and just leaves the vendor empty.
  EXPECT_EQ(d[2].vendor, "");
  EXPECT_TRUE(parseDisplays("not json").empty());
  // Valid JSON with an object where the list should be gives an empty result as well.
  EXPECT_TRUE(parseDisplays(R"({"SPDisplaysDataType":{}})").empty());
}

TEST(SizeText, Cases) {
  // Units are binary multiples, so 1.5 GB and 1536 MB must give the same number. The rows near the
  // end stand on both sides of the 2^64 limit.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"1536 MB", 1610612736u},
      {"1.5 GB", 1610612736u},
      {"1 TB", 1099511627776u},
      {"8 mb", 8u << 20},
      {"0.000000476837158203125 MB", 1u},  // exactly half a byte: away from zero
      {"0 MB", std::nullopt},
      {"-1 GB", std::nullopt},
      {"1536", std::nullopt},
      {"64 KB", std::nullopt},
      {"1 PB", std::nullopt},
      {"1 GB shared", std::nullopt},
      {"inf GB", std::nullopt},
      {"nan GB", std::nullopt},
      {"1e30 TB", std::nullopt},      // beyond 2^64 bytes
      {"16777216 TB", std::nullopt},  // exactly 2^64
      {"16777215 TB", 16777215ull << 40},
  };
  // Compares the optionals themselves, so an unwanted value fails just like a missing one.
  for (const auto& c : cases) EXPECT_EQ(parseSizeText(c.text), c.want) << c.text;
}

TEST(CleanName, Cases) {
  EXPECT_EQ(cleanName("  Apple   M1\n Pro \t\n"), "Apple M1 Pro");
  // The explicit length keeps the two NUL characters: 14 visible ones plus 2 make 16. Built from
  // the pointer alone, the string would end at the first NUL and test nothing.
  EXPECT_EQ(cleanName(std::string("MacBookPro18,3\0\0", 16)), "MacBookPro18,3");
  EXPECT_EQ(cleanName(" \n "), "");
  EXPECT_EQ(parseUint(" 8\n"), 8u);
  EXPECT_EQ(parseUint("0"), std::nullopt);
  EXPECT_EQ(parseUint(""), std::nullopt);
  EXPECT_EQ(parseUint("-1"), std::nullopt);
  // The whole text must be a number; leading digits are not enough.
  EXPECT_EQ(parseUint("12 cores"), std::nullopt);
}

TEST(Disks, UsageRules) {
  std::map<std::string, FsStats> fs = {
      {"/data", {0, 4096, 0}},   // no blocks
      {"/odd", {10, 4096, 20}},  // more available than total
      {"/", {1000, 4096, 250}},
  };
  // Stands in for the system call, so the results do not depend on the disks of the machine. A
  // path not in the map acts like a failed call.
  StatFunc stat = [&](const std::string& p) -> std::optional<FsStats> {
    auto it = fs.find(p);
    if (it == fs.end()) return std::nullopt;
    return it->second;
  };
  // The first path cannot be read and the next two make no sense, so the usage must come from "/".
  auto d = diskUsageOf(stat, {"/missing", "/data", "/odd", "/"}, "Macintosh HD");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Name, "Macintosh HD");
  EXPECT_EQ(d->Total, 4096u * 1000);
  // 1000 blocks in total less 250 available leaves 750.
  EXPECT_EQ(d->Used, 4096u * 750);  // reserved blocks count as used
  // With no usable path left there is no result, rather than a usage of zero.
  EXPECT_FALSE(diskUsageOf(stat, {"/missing", "/data"}, "x"));
}

TEST(Disks, StartupDiskName) {
  // Must be a writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/measure-volumes-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(startupDiskName(dir), "Mac");  // empty folder
  // Sorts before "Macintosh HD" but links elsewhere, so picking the first link by name alone would
  // fail.
  ASSERT_EQ(::symlink("/Volumes/x", (dir + "/Backup").c_str()), 0);
  ASSERT_EQ(::symlink("/", (dir + "/Macintosh HD").c_str()), 0);
  ASSERT_EQ(::symlink("/", (dir + "/Zed").c_str()), 0);
  // An ordinary file that also sorts before "Macintosh HD"; as it is no link it must be passed
  // over.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/Data", "", 0600).ok());
  EXPECT_EQ(startupDiskName(dir), "Macintosh HD");  // the first in name order
  // A folder that does not exist gives the same fallback as an empty one.
  EXPECT_EQ(startupDiskName(dir + "/none"), "Mac");
  // unlink removes the links themselves, not what they point to. It has to come before rmdir,
  // which refuses a folder that is not empty.
  for (auto n : {"/Backup", "/Macintosh HD", "/Zed", "/Data"}) ::unlink((dir + n).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace orvel::measure::detail
