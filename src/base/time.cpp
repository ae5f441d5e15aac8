/*
 * Converts between nanosecond times since 1970 and text, doing the calendar arithmetic itself and
 * asking the C library only for the local zone offset. Formatting splits a time into seconds and
 * nanoseconds, adds the offset and turns the sum into date fields. Parsing checks the text by
 * position, then goes the other way and subtracts the offset. Durations have their own printer.
 */
#include "base/time.h"

#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"

namespace orvel::base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years begin in March here, so that the leap day is the last day of its year; January and
  // February count to the year before.
  y -= m <= 2;
  // Rounds down to a 400-year block, so yoe stays in 0..399 for negative years too: -1 gives era
  // -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A block has 146097 days. 1970-01-01 gives era 4 and doe 135080, together 719468, so the result
  // is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilFromSeconds(std::int64_t secs) {
  // Rounds down, so rem stays in 0..86399 before 1970: -1 gives day -1 and 23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections keep a leap day in its own year: doe 1460 gives 3, where a plain division by
  // 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  return Civil{y,
               m,
               d,
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

void splitTime(Time t, std::int64_t& secs, std::int64_t& nanos) {
  auto ns = t.time_since_epoch().count();
  // Rounds down, so nanos is never negative: -1 ns becomes second -1 and 999999999 ns.
  secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  nanos = ns - secs * 1000000000;
}

long localOffset(std::int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The offset holds for this moment, daylight saving included; a failed conversion counts as UTC.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  // Padded to nine digits before the zeros are cut, so 50000000 gives .05 and not .5.
  std::string f = fmt::format("{:09d}", nanos);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return "." + f;
}

std::string formatAt(std::int64_t secs, std::int64_t nanos, long offset, bool with_fraction) {
  Civil c = civilFromSeconds(secs + offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (with_fraction) out += fraction(nanos);
  // A local zone that is at offset 0 prints Z as well.
  if (offset == 0) {
    out += "Z";
  } else {
    long a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

// Go's fmtFrac/fmtInt for Duration.String.
std::string fracDigits(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  // Takes prec digits off the right of v and leaves the whole part there: 1500 with prec 3 returns
  // .5 and leaves 1, while 2000 returns nothing and leaves 2.
  for (int i = 0; i < prec; i++) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The smallest int64 has no positive counterpart, so 1 is added before negating and again
  // afterwards, unsigned.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
      // A separate statement, because fracDigits changes u and the format below needs the changed
      // value.
      std::string f = fracDigits(u, 3);
      out = fmt::format("{}{}\xC2\xB5s", u, f);
    } else {
      std::string f = fracDigits(u, 6);
      out = fmt::format("{}{}ms", u, f);
    }
  } else {
    // Built from the right: 5400 seconds give 0s, then 30m, then 1h, so 1h30m0s.
    std::string f = fracDigits(u, 9);
    out = fmt::format("{}{}s", u % 60, f);
    u /= 60;
    if (u > 0) {
      out = fmt::format("{}m", u % 60) + out;
      u /= 60;
      if (u > 0) out = fmt::format("{}h", u) + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatRFC3339UTC(Time t) {
  std::int64_t s, ns;
  splitTime(t, s, ns);
  return formatAt(s, ns, 0, false);
}

std::string FormatRFC3339NanoUTC(Time t) {
  std::int64_t s, ns;
  splitTime(t, s, ns);
  return formatAt(s, ns, 0, true);
}

std::string FormatRFC3339NanoLocal(Time t) {
  std::int64_t s, ns;
  splitTime(t, s, ns);
  return formatAt(s, ns, localOffset(s), true);
}

int YearUTC(Time t) {
  std::int64_t s, ns;
  splitTime(t, s, ns);
  return static_cast<int>(civilFromSeconds(s).year);
}

std::string FormatLogStamp(Time t) {
  std::int64_t s, ns;
  splitTime(t, s, ns);
  Civil c = civilFromSeconds(s + localOffset(s));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Errorf("parsing time {}: not an RFC 3339 time", Quote(text)); };
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    // Checked before any digit is read; signs and spaces fail as non-digits.
    if (pos + len > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // The shortest form, 2024-01-02T03:04:05Z, has 20 characters, so testing the size first keeps
  // the fixed positions in range.
  if (text.size() < 20 || !num(0, 4, y) || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  // Second 60 is let through, and the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, without rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (digits == 0) return bad();
    // Scales to nanoseconds: .5 becomes 500000000.
    for (int i = digits; i < 9; i++) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, om)) {
      return bad();
    }
    // Subtracted below, so 12:00:00+02:00 is 10:00:00 UTC.
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  std::int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + s - offset;
  return FromUnix(secs, nanos);
}

}  // namespace orvel::base
