// Points in time, durations and their texts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvel::base {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

class Context;

// The clock and the wait that loops take injected.
using NowFunc = std::function<Time()>;
using SleepFunc = std::function<Error(const Context&, Duration)>;

// The system clock.
Time Now();
// The zero time (Time{}) stands for "never" / "not set".
inline bool IsZero(Time t) { return t == Time{}; }

// Go's duration text: "0s", "250ms", "1.5s", "5s", "1m0s", "30m0s", "1h2m3s", "1µs".
std::string FormatDuration(Duration d);

// RFC 3339 in UTC with "Z" and no fraction: 2026-12-14T18:43:39Z.
std::string FormatRFC3339UTC(Time t);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros cut: 2026-12-14T18:43:39.5Z.
std::string FormatRFC3339NanoUTC(Time t);
// RFC 3339 in the local zone with its offset (or "Z" when the offset is zero), up to nine
// fraction digits: 2026-12-14T19:43:39.123456789+01:00.
std::string FormatRFC3339NanoLocal(Time t);
// Parses any of the above (fraction optional, "Z" or "+hh:mm"/"-hh:mm").
Result<Time> ParseRFC3339(std::string_view text);
// The year of t in UTC (for range checks before formatting).
int YearUTC(Time t);

// Unix seconds as a Time.
inline Time FromUnix(std::int64_t sec, std::int64_t nsec = 0) {
  return Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}
inline std::int64_t ToUnix(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Local date and time as "YYYY/MM/DD HH:MM:SS", the log line stamp.
std::string FormatLogStamp(Time t);

}  // namespace orvel::base
