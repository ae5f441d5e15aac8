#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "base/strings.h"
#include "measure/detail.h"

namespace orvel::measure::detail {

namespace {

// a*b and a+b that refuse to wrap around.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Strips all quotes at both ends, matched or not, so a string of quotes alone becomes empty. The
// result still points into the caller's text.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The digits after `"key"` and an equals sign on a line of ioreg's statistics.
const RE2& ioregKey(int which) {
  // Compiled on the first call and kept until the process ends. The order must match the enum in
  // parseIoreg, whose values are the index here. The closing quote right after the key keeps a
  // longer key with the same beginning from matching.
  static const RE2* keys[] = {
      new RE2(R"("Device Utilization %"\s*=\s*([0-9]+))"),
      new RE2(R"("In use system memory"\s*=\s*([0-9]+))"),
      new RE2(R"("vramUsedBytes"\s*=\s*([0-9]+))"),
      new RE2(R"("vramFreeBytes"\s*=\s*([0-9]+))"),
  };
  return *keys[which];
}

// Whether the key is on the line; the number it carries when that reads.
bool findKey(std::string_view line, int which, std::optional<std::uint64_t>& out) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), ioregKey(which), &digits)) {
    return false;
  }
  // A key whose digits do not parse still returns true, with out empty, so a caller can tell an
  // unreadable figure from a missing key. Without a match out is left as it was.
  out = base::ParseUint64(std::string_view(digits.data(), digits.size()));
  return true;
}

std::optional<std::string> stringField(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<double> parseTopCPU(std::string_view text) {
  static const RE2 idle(R"(([0-9]+(?:[.,][0-9]+)?)%\s*idle)");
  std::optional<double> found;
  for (auto line : base::Lines(text)) {
    if (!contains(line, "CPU usage")) continue;
    re2::StringPiece num;
    // A "CPU usage" line without an idle figure leaves the earlier find in place. Otherwise the
    // later line overwrites it, which is how the second sample of `top -l 2` wins.
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), idle, &num)) continue;
    std::string s(num.data(), num.size());
    if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
    if (auto v = base::ParseDouble(s)) found = v;
  }
  // Idle up to 100.5 is tolerated: 100.4 gives -0.4, which the clamp turns into 0, while 101 is
  // refused.
  if (!found || *found < 0 || *found > 100.5) return std::nullopt;
  return clampPercent(100 - *found);
}

double clampPercent(double v) {
  if (v < 0) return 0;
  if (v > 100) return 100;
  return v;
}

// 33.36 becomes 333.6, then 334, then 33.4.
double roundTenth(double v) { return std::round(v * 10) / 10; }
double roundWhole(double v) { return std::round(v); }

std::optional<VMStat> parseVMStat(std::string_view text) {
  static const RE2 page(R"(page size of ([0-9]+) bytes)");
  VMStat st;
  for (auto line : base::Lines(text)) {
    re2::StringPiece digits;
    // This line has a colon of its own, so it is handled before the split into name and value.
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), page, &digits)) {
      if (auto v = base::ParseUint64(std::string_view(digits.data(), digits.size()))) {
        st.pageSize = *v;
      }
      continue;
    }
    // Splits at the last colon, so a name may contain colons. `"Pages free": 7015.` gives the name
    // Pages free and, without its full stop, the value 7015.
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto name = trimQuotes(base::TrimSpace(line.substr(0, colon)));
    auto value = base::TrimSpace(line.substr(colon + 1));
    if (!value.empty() && value.back() == '.') value.remove_suffix(1);
    auto v = base::ParseUint64(base::TrimSpace(value));
    if (!v) continue;
    st.values.insert_or_assign(std::string(name), *v);
  }
  if (st.pageSize == 0 || st.values.empty()) return std::nullopt;
  return st;
}

// Counts in pages and multiplies by the page size last. With 100000 wired, 300000 anonymous, 50000
// purgeable and 20000 compressor pages the sum is 370000. A missing purgeable or compressor count
// is taken as 0, and an overflow at any step gives no value.
std::optional<std::uint64_t> VMStat::used() const {
  auto get = [&](std::string_view k) -> std::optional<std::uint64_t> {
    auto it = values.find(k);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  auto wired = get("Pages wired down");
  if (!wired) return std::nullopt;
  std::uint64_t compressor = get("Pages occupied by compressor").value_or(0);
  std::optional<std::uint64_t> pages;
  if (auto anon = get("Anonymous pages")) {
    std::uint64_t a = *anon;
    std::uint64_t purgeable = get("Pages purgeable").value_or(0);
    // The test also keeps the unsigned subtraction from wrapping.
    if (purgeable < a) a -= purgeable;
    pages = add(*wired, a);
  } else if (auto active = get("Pages active")) {
    pages = add(*wired, *active);
  } else {
    return std::nullopt;
  }
  if (pages) pages = add(*pages, compressor);
  if (!pages) return std::nullopt;
  return mul(pageSize, *pages);
}

std::string Accel::vendor() const { return vendorOfClass(klass); }

// Remembers the class of the latest object line until a statistics line uses it up. Each
// statistics line adds an entry even if none of its numbers can be read, because alignAccels
// compares the number of entries with the number of displays.
std::vector<Accel> parseIoreg(std::string_view text) {
  static const RE2 object(R"(^[\s|]*\+-o\s+\S+\s+<class\s+([A-Za-z0-9_]+))");
  enum { kUtil, kInUse, kVramUsed, kVramFree };
  std::vector<Accel> out;
  std::string klass;
  for (auto line : base::Lines(text)) {
    re2::StringPiece sp(line.data(), line.size());
    std::string name;
    if (RE2::PartialMatch(sp, object, &name)) {
      klass = std::move(name);
      continue;
    }
    if (!contains(line, "\"PerformanceStatistics\"")) continue;
    Accel a;
    a.klass = std::move(klass);
    // A moved-from string has no specified content, so this is what guarantees that a second
    // statistics line under the same object gets an empty class.
    klass.clear();
    std::optional<std::uint64_t> n;
    // A figure above 100 is dropped, not clamped: 150 leaves util empty.
    if (findKey(line, kUtil, n) && n && *n <= 100) a.util = static_cast<double>(*n);
    std::optional<std::uint64_t> inUse;
    // The presence of this key settles the source. If its number is unreadable memUsed stays empty
    // and the vram keys are not tried.
    if (findKey(line, kInUse, inUse)) {
      a.memUsed = inUse;
    } else {
      std::optional<std::uint64_t> used, free;
      findKey(line, kVramUsed, used);
      if (used) {
        a.memUsed = used;
        // The total is worked out as used plus free, so it needs both figures and stays empty if
        // the sum overflows.
        if (findKey(line, kVramFree, free) && free) a.memTotal = add(*used, *free);
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::string vendorOfClass(std::string_view klass) {
  std::string c = base::ToLowerASCII(klass);
  if (contains(c, "agx")) return "apple";
  if (contains(c, "amd") || contains(c, "radeon")) return "amd";
  if (contains(c, "intel") || contains(c, "igaccel")) return "intel";
  // The shortest and loosest word is tested last, so a name that also holds one of the earlier
  // words is already settled.
  if (contains(c, "nv")) return "nvidia";
  return "";
}

std::optional<std::vector<Accel>> alignAccels(const std::vector<Display>& displays,
                                              const std::vector<Accel>& accels) {
  if (displays.size() != accels.size()) return std::nullopt;
  // Points into accels, which outlives the map.
  std::map<std::string, const Accel*> byVendor;
  for (const auto& a : accels) {
    std::string v = a.vendor();
    // An unknown or repeated vendor leaves no one-to-one pairing, so the registry order is kept.
    if (v.empty() || byVendor.count(v) != 0) return accels;
    byVendor.emplace(std::move(v), &a);
  }
  std::vector<Accel> out;
  out.reserve(accels.size());
  for (const auto& d : displays) {
    auto it = byVendor.find(d.vendor);
    if (it == byVendor.end()) return accels;
    out.push_back(*it->second);
    // Removing the entry makes a second display of the same vendor miss and fall back to registry
    // order. As the sizes are equal, reaching the end means that each accelerator was used once.
    byVendor.erase(it);
  }
  return out;
}

CounterMap parseNetstat(std::string_view text) {
  CounterMap out;
  // Counting from the end keeps the positions right when a row leaves its address column blank. In
  // the usual eleven columns Ibytes has index 6 and Obytes index 9, hence 11 - 6 = 5 and 11 - 9 =
  // 2.
  std::size_t recvPos = 5, sentPos = 2;  // counted from the end of a row
  for (auto line : base::Lines(text)) {
    auto f = base::Fields(line);
    if (f.empty()) continue;
    if (f[0] == "Name") {
      std::optional<std::size_t> in, outb;
      for (std::size_t i = 0; i < f.size(); i++) {
        if (f[i] == "Ibytes" && !in) in = i;
        if (f[i] == "Obytes" && !outb) outb = i;
      }
      if (in && outb) {
        recvPos = f.size() - *in;
        sentPos = f.size() - *outb;
      }
      continue;
    }
    // The size test must come first, as it makes reading f[2] valid.
    if (f.size() < 10 || f[2].substr(0, 6) != "<Link#") continue;
    // Keeps the unsigned subtractions below from wrapping on a row shorter than the header calls
    // for.
    if (f.size() < std::max(recvPos, sentPos)) continue;
    std::string_view name = f[0];
    // netstat marks an interface that is down with a star. Dropping it first lets the skip test
    // work and keeps the same key when the state changes.
    if (!name.empty() && name.back() == '*') name.remove_suffix(1);
    if (isSkippedInterface(name)) continue;
    auto recv = base::ParseUint64(f[f.size() - recvPos]);
    auto sent = base::ParseUint64(f[f.size() - sentPos]);
    if (!recv || !sent) continue;
    out.insert_or_assign(std::string(name), Counters{*recv, *sent});
  }
  return out;
}

// Matches a whole prefix or a prefix followed by a digit: ap1 is skipped, apx is not.
bool isSkippedInterface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {
      "lo",  "utun", "ipsec", "ppp",  "awdl",   "llw",  "bridge",
      "gif", "stf",  "ap",    "anpi", "vmenet", "vnic", "vmnet",
  };
  for (auto p : kPrefixes) {
    if (name == p) return true;
    if (name.size() > p.size() && name.substr(0, p.size()) == p && name[p.size()] >= '0' &&
        name[p.size()] <= '9') {
      return true;
    }
  }
  return false;
}

// Moves the old reading out before storing the new one, so each early return below still leaves a
// fresh baseline for the next call.
std::optional<Rates> NetMeter::update(CounterMap counters, base::Time now) {
  std::optional<CounterMap> prev = std::move(last);
  base::Time prevAt = at;
  last = std::move(counters);
  at = now;
  if (!prev) return std::nullopt;
  double secs = std::chrono::duration<double>(now - prevAt).count();
  if (!(secs > 0)) return std::nullopt;
  double recv = 0, sent = 0;
  for (const auto& [name, c] : *last) {
    auto it = prev->find(name);
    // A new interface has no baseline; its whole total would otherwise look like traffic of this
    // interval.
    if (it == prev->end()) continue;
    // The comparison guards the unsigned subtraction, and each direction is judged alone. From
    // 1000 to 3000 in 2 seconds gives 1000 per second.
    if (c.recv >= it->second.recv) recv += static_cast<double>(c.recv - it->second.recv);
    if (c.sent >= it->second.sent) sent += static_cast<double>(c.sent - it->second.sent);
  }
  return Rates{recv / secs, sent / secs};
}

std::optional<base::Time> parseBootTime(std::string_view text) {
  // The first match counts; sysctl prints sec before usec.
  static const RE2 sec(R"(sec\s*=\s*([0-9]+))");
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), sec, &digits)) {
    return std::nullopt;
  }
  auto v = base::ParseInt64(std::string_view(digits.data(), digits.size()));
  if (!v || *v <= 0) return std::nullopt;
  // Beyond what a time point holds (the year 2262) is no boot time at all.
  constexpr std::int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::Time::max().time_since_epoch())
          .count();
  if (*v > kMaxSeconds) return std::nullopt;
  return base::FromUnix(*v);
}

std::vector<Display> parseDisplays(std::string_view text) {
  std::vector<Display> out;
  auto doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return out;
  auto list = doc->find("SPDisplaysDataType");
  if (list == doc->end() || !list->is_array()) return out;
  for (const auto& obj : *list) {
    if (!obj.is_object()) continue;
    Display d;
    if (auto m = stringField(obj, "sppci_model")) d.gpu.Name = cleanName(*m);
    // Also reached when the model is present but blank after cleaning.
    if (d.gpu.Name.empty()) {
      if (auto n = stringField(obj, "_name")) d.gpu.Name = cleanName(*n);
    }
    if (d.gpu.Name.empty()) continue;
    // Dedicated memory is tried first; the shared figure serves when that one is missing or
    // unreadable.
    for (const char* key : {"spdisplays_vram", "spdisplays_vram_shared"}) {
      auto v = stringField(obj, key);
      if (!v) continue;
      if (auto size = parseSizeText(cleanName(*v))) {
        d.gpu.MemTotal = size;
        break;
      }
    }
    if (auto v = stringField(obj, "spdisplays_vendor")) {
      std::string vendor = base::ToLowerASCII(cleanName(*v));
      // The order decides when several words occur. An unrecognised vendor stays empty, which
      // alignAccels cannot pair, so it keeps the registry order.
      if (contains(vendor, "apple")) {
        d.vendor = "apple";
      } else if (contains(vendor, "amd") || contains(vendor, "ati")) {
        d.vendor = "amd";
      } else if (contains(vendor, "intel")) {
        d.vendor = "intel";
      } else if (contains(vendor, "nvidia")) {
        d.vendor = "nvidia";
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<std::uint64_t> parseSizeText(std::string_view text) {
  auto f = base::Fields(text);
  if (f.size() != 2) return std::nullopt;
  auto n = base::ParseDouble(f[0]);
  // Written as a negated comparison so that NaN would fail it too.
  if (!n || !std::isfinite(*n) || !(*n > 0)) return std::nullopt;
  std::string unit = base::ToUpperASCII(f[1]);
  double mult = 0;
  if (unit == "MB") {
    mult = 1048576.0;
  } else if (unit == "GB") {
    mult = 1073741824.0;
  } else if (unit == "TB") {
    mult = 1099511627776.0;
  } else {
    return std::nullopt;
  }
  double bytes = std::round(*n * mult);
  // Must precede the cast, since converting a double of 2^64 or more to a 64-bit integer is
  // undefined. 16777216 TB is exactly 2^64 and is refused.
  if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return std::nullopt;  // 2^64
  return static_cast<std::uint64_t>(bytes);
}

std::string cleanName(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::string out;
  for (auto w : base::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::optional<std::uint64_t> parseUint(std::string_view text) {
  auto v = base::ParseUint64(base::TrimSpace(text));
  // Zero gives the same empty result as unreadable text.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

}  // namespace orvel::measure::detail
