/*
 * Pins the exact JSON text of the records: which keys are left out, their order and how numbers
 * are written. Every check goes through dump, which converts one record and compares the whole
 * string, so a renamed, moved or extra key fails the test.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "measure/measure.h"

namespace orvel::measure {
namespace {

std::string dump(const auto& v) {
  base::OrderedJson j;
  to_json(j, v);
  return base::DumpJson(j);
}

TEST(Records, EmptyRecordsAreEmptyObjects) {
  EXPECT_EQ(dump(measure::Sample{}), "{}");
  EXPECT_EQ(dump(measure::Specs{}), "{}");
  EXPECT_EQ(dump(GPUSample{}), "{}");
  EXPECT_EQ(dump(GPUSpec{}), "{}");
  // disks always carry every key
  EXPECT_EQ(dump(DiskSpec{}), R"({"name":"","total":0})");
  EXPECT_EQ(dump(DiskUsage{}), R"({"name":"","used":0,"total":0})");
}

TEST(Records, SampleKeysOrderAndWholeNumbers) {
  measure::Sample s;
  // The fields are set in a different order from the expected keys, which shows that the order
  // comes from to_json and not from the assignments.
  s.Uptime = 42;
  s.CPU = 12.0;  // whole: no fraction
  s.NetUp = 7.0;
  s.NetDown = 1234.0;
  s.MemTotal = 8;
  s.MemUsed = 4;
  GPUSample g;
  g.Fan = 1.5;
  g.Util = 33.4;
  g.Temp = 60;
  // A present zero must appear as "power":0; only an absent value drops the key.
  g.Power = 0;
  g.MemTotal = 2;
  g.MemUsed = 1;
  s.GPUs = {g};
  s.Disks = {{"Macintosh HD", 1, 2}};
  EXPECT_EQ(dump(s),
            R"({"cpu":12,"mem_used":4,"mem_total":8,)"
            R"("gpus":[{"util":33.4,"mem_used":1,"mem_total":2,"temp":60,"power":0,"fan":1.5}],)"
            R"("net_down":1234,"net_up":7,"disks":[{"name":"Macintosh HD","used":1,"total":2}],)"
            R"("uptime":42})");
}

TEST(Records, SpecsKeysOrder) {
  measure::Specs s;
  s.Disks = {{"Macintosh HD", 494384795648u}};
  // The first processor has no memory size and an empty driver, so just its name is written; the
  // second has all three keys.
  s.GPUs = {{"Apple M1 Pro", std::nullopt, ""}, {"AMD Radeon Pro 5500M", 4294967296u, "x"}};
  s.Board = "MacBookPro18,3";
  s.MemTotal = 34359738368u;
  s.Threads = 10;
  s.Cores = 8;
  s.CPU = "Apple M1 Pro";
  s.OS = "macOS 14.5";
  s.Hostname = "Mac";
  EXPECT_EQ(dump(s),
            R"({"hostname":"Mac","os":"macOS 14.5","cpu":"Apple M1 Pro","cores":8,"threads":10,)"
            R"("mem_total":34359738368,"board":"MacBookPro18,3","gpus":[{"name":"Apple M1 Pro"},)"
            R"({"name":"AMD Radeon Pro 5500M","mem_total":4294967296,"driver":"x"}],)"
            R"("disks":[{"name":"Macintosh HD","total":494384795648}]})");
}

}  // namespace
}  // namespace orvel::measure
