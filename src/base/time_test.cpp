#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, FormatDurationLikeGo) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},
      {5s, "5s"},
      {60s, "1m0s"},
      {30min, "30m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {1us, "1\xC2\xB5s"},
      {7ns, "7ns"},
      {-5s, "-5s"},
      {2h, "2h0m0s"},
      {1234567us, "1.234567s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Time, RFC3339) {
  Time t = FromUnix(1797273819, 123456789);  // 2026-12-14T18:43:39.123456789Z
  EXPECT_EQ(FormatRFC3339UTC(t), "2026-12-14T18:43:39Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(t), "2026-12-14T18:43:39.123456789Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(FromUnix(1797273819, 500000000)), "2026-12-14T18:43:39.5Z");
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-14T19:43:39.123456789+01:00");
  EXPECT_EQ(FormatLogStamp(t), "2026/12/14 19:43:39");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-14T18:43:39.123456789Z");
  EXPECT_EQ(FormatRFC3339UTC(FromUnix(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(YearUTC(t), 2026);
}

TEST(Time, ParseRFC3339RoundTripsAndRefusesJunk) {
  for (const char* s : {"2026-12-14T19:43:39.123456789+01:00", "2026-12-14T18:43:39Z",
                        "2000-02-29T00:00:00.5-07:30"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
  }
  EXPECT_EQ(*ParseRFC3339("2026-12-14T19:43:39.123456789+01:00"), FromUnix(1797273819, 123456789));
  for (const char* s : {"", "2026-12-14", "2026-12-14T18:43:39", "2026-13-14T18:43:39Z",
                        "2026-12-14T18:43:39.Z", "2026-12-14T18:43:39Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(s).ok()) << s;
  }
}

}  // namespace
}  // namespace orvel::base
