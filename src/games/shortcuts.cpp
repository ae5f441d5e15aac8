// Steam's binary key-value file of non-Steam games (userdata/<user>/config/shortcuts.vdf).
//
// Each item is a type byte, a NUL-ended key and a value: 0x00 opens a nested map, 0x01 a
// NUL-ended string, 0x02 a little-endian 32-bit integer, and so on; 0x08 ends the current map.
// The file is one map "shortcuts" of maps "0", "1", ..., each one shortcut's fields ("appid",
// "AppName", "Exe", ...) with nested maps of its own ("tags").

#include <cstdint>

#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace {

// Deeper nesting than this is not Steam's: the reader stops there.
constexpr int kMaxDepth = 32;

enum : unsigned char {
  kMap = 0x00,
  kString = 0x01,
  kInt32 = 0x02,
  kFloat32 = 0x03,
  kPointer = 0x04,
  kWideString = 0x05,
  kColor = 0x06,
  kUint64 = 0x07,
  kEnd = 0x08,
  kInt64 = 0x0A,
  kEndAlt = 0x0B,
};

class reader {
 public:
  explicit reader(std::string_view data) : data(data) {}

  bool byte(unsigned char& out) {
    if (at >= data.size()) return false;
    out = static_cast<unsigned char>(data[at++]);
    return true;
  }
  bool cstring(std::string_view& out) {
    std::size_t end = data.find('\0', at);
    if (end == std::string_view::npos) return false;
    out = data.substr(at, end - at);
    at = end + 1;
    return true;
  }
  bool skip(std::size_t n) {
    if (data.size() - at < n) return false;
    at += n;
    return true;
  }
  bool uint32(std::uint32_t& out) {
    if (data.size() - at < 4) return false;
    out = 0;
    for (int i = 3; i >= 0; i--) out = (out << 8) | static_cast<unsigned char>(data[at + i]);
    at += 4;
    return true;
  }
  // A UTF-16 string ended by two zero bytes; only passed over.
  bool wide() {
    for (; data.size() - at >= 2; at += 2) {
      if (data[at] == '\0' && data[at + 1] == '\0') {
        at += 2;
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view data;
  std::size_t at = 0;
};

}  // namespace

std::vector<Shortcut> ParseShortcuts(std::string_view data) {
  std::vector<Shortcut> out;
  reader r(data);
  int depth = 0;  // 1 inside "shortcuts", 2 inside one shortcut
  Shortcut cur;
  for (;;) {
    unsigned char type;
    if (!r.byte(type)) break;
    if (type == kEnd || type == kEndAlt) {
      if (depth == 0) break;
      if (depth == 2) {
        if (cur.AppID != 0 && !cur.Name.empty()) out.push_back(std::move(cur));
        cur = {};
      }
      depth--;
      continue;
    }
    std::string_view key;
    if (!r.cstring(key)) break;
    bool ok = true;
    switch (type) {
      case kMap:
        ok = ++depth <= kMaxDepth;
        break;
      case kString: {
        std::string_view v;
        ok = r.cstring(v);
        if (ok && depth == 2 && detail::equalFold(key, "appname")) cur.Name = std::string(v);
        break;
      }
      case kInt32: {
        std::uint32_t v = 0;
        ok = r.uint32(v);
        // Written signed; Steam's launch marker gives the unsigned value.
        if (ok && depth == 2 && detail::equalFold(key, "appid")) cur.AppID = v;
        break;
      }
      case kFloat32:
      case kPointer:
      case kColor:
        ok = r.skip(4);
        break;
      case kUint64:
      case kInt64:
        ok = r.skip(8);
        break;
      case kWideString:
        ok = r.wide();
        break;
      default:
        ok = false;  // an unknown type: nothing after it can be found again
    }
    if (!ok) break;
  }
  return out;
}

}  // namespace orvel::games
