#include "remote/wol.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fd.h"
#include "base/strings.h"
#include "remote/detail.h"

namespace orvel::remote {

namespace {

// Made once, on first use, so every caller gets the same error and can be matched against it.
const base::Error& errNotMAC() {
  static const base::Error e = base::Error::Sentinel("not a network card address");
  return e;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal groups of `digits` digits between separators; the bytes, or none.
std::optional<std::string> hexGroups(std::string_view s, char sep, std::size_t digits) {
  // `digits` must be even, because they are read in pairs: "0a1b" gives the bytes 0x0a and 0x1b.
  // The number of groups is left to the caller.
  std::string out;
  for (auto group : base::Split(s, std::string_view(&sep, 1))) {
    if (group.size() != digits) return std::nullopt;
    for (std::size_t i = 0; i < digits; i += 2) {
      int hi = hexDigit(group[i]), lo = hexDigit(group[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi << 4 | lo));
    }
  }
  return out;
}

std::optional<detail::IPv4> parseIPv4(std::string_view s) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(s);
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  detail::IPv4 out;
  // The address is in network order, so out[0] is the first number of the dotted form.
  std::memcpy(out.data(), &a, 4);
  return out;
}

constexpr detail::IPv4 kLimitedBroadcast{255, 255, 255, 255};

}  // namespace

base::Result<MAC> ParseMAC(std::string_view text) {
  auto s = base::TrimSpace(text);
  std::optional<std::string> bytes;
  // The first kind of separator found decides the form, so mixed ones fail: "aa:bb-cc" is split at
  // the colon, and "bb-cc" is not two digits long. Text without a separator leaves `bytes` empty
  // and is refused below.
  if (s.find(':') != std::string_view::npos) {
    bytes = hexGroups(s, ':', 2);
  } else if (s.find('-') != std::string_view::npos) {
    bytes = hexGroups(s, '-', 2);
  } else if (s.find('.') != std::string_view::npos) {
    bytes = hexGroups(s, '.', 4);
  }
  // Longer hardware addresses, such as those of 8 bytes, are refused here.
  if (!bytes || bytes->size() != 6) return errNotMAC();
  MAC m;
  std::memcpy(m.data(), bytes->data(), 6);
  // All zeros is no real card and all ones is the broadcast address, so neither can name one
  // machine.
  bool zero = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0; });
  bool ones = std::all_of(m.begin(), m.end(), [](std::uint8_t b) { return b == 0xFF; });
  if (zero || ones) return errNotMAC();
  return m;
}

std::string MagicPacket(const MAC& mac) {
  // Six 0xFF bytes, then the address 16 times: 6 + 16 * 6 = 102 bytes.
  std::string p(6, '\xFF');
  for (int i = 0; i < 16; i++) p.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return p;
}

base::Result<int> Wake(const MAC& mac, const std::string& broadcast) {
  auto ifaces = detail::listInterfaces();
  std::vector<detail::IPv4> local;
  if (ifaces) local = detail::localBroadcasts(*ifaces);
  return detail::wake(
      mac, broadcast, local, detail::sendUDP,
      [](base::Duration d) { std::this_thread::sleep_for(d); }, detail::kLocalNetworkPrivacy);
}

std::optional<NetInfo> LocalNet() {
  // Connecting a UDP socket sends nothing; it only picks the local address of the default route.
  // 192.0.2.1 is reserved for documentation, so nothing would answer anyway.
  base::Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(0xC0000201);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  bool ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len) == 0;
  fd.reset();
  if (!ok) return std::nullopt;
  auto ifaces = detail::listInterfaces();
  if (!ifaces) return std::nullopt;
  detail::IPv4 local;
  std::memcpy(local.data(), &me.sin_addr, 4);
  return detail::localNetFrom(*ifaces, local);
}

namespace detail {

std::string Dotted(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string FormatMAC(const MAC& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

bool isPrivate(const IPv4& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool isLinkLocal(const IPv4& a) { return a[0] == 169 && a[1] == 254; }

namespace {
// The IPv4 address in 4-byte or IPv4-in-IPv6 form.
std::optional<IPv4> asIPv4(const std::vector<std::uint8_t>& ip) {
  static const std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  IPv4 out;
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kPrefix)) {
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return out;
  }
  return std::nullopt;
}
}  // namespace

std::optional<IPv4> broadcastOf(const std::vector<std::uint8_t>& ip,
                                const std::vector<std::uint8_t>& mask) {
  auto a = asIPv4(ip);
  // A true IPv6 address ends here, as IPv6 has no broadcast.
  if (!a) return std::nullopt;
  std::size_t off;
  if (mask.size() == 4) {
    off = 0;
  } else if (mask.size() == 16) {
    // In a 16-byte mask the last four bytes belong to the IPv4 part. A missing mask has size 0 and
    // gives no result.
    off = 12;
  } else {
    return std::nullopt;
  }
  IPv4 b;
  for (int i = 0; i < 4; i++) b[i] = (*a)[i] | static_cast<std::uint8_t>(~mask[off + i]);
  return b;
}

std::optional<IPv4> lanBroadcast(std::string_view text) {
  auto a = parseIPv4(base::TrimSpace(text));
  if (!a) return std::nullopt;
  // Keeps packets off the public internet. Only the range is checked, as there is no mask here to
  // tell a broadcast from a host address.
  if (*a == kLimitedBroadcast || isPrivate(*a) || isLinkLocal(*a)) return a;
  return std::nullopt;
}

std::vector<IPv4> localBroadcasts(const std::vector<Iface>& ifaces) {
  std::vector<IPv4> out;
  for (const auto& i : ifaces) {
    if (!i.up || !i.broadcast || i.loopback) continue;
    for (const auto& a : i.addrs) {
      auto ip = asIPv4(a.ip);
      auto b = broadcastOf(a.ip, a.mask);
      // Judged by the interface's own address, so networks with public addresses are left out.
      // Duplicates may remain; wake drops them.
      if (ip && b && isPrivate(*ip)) out.push_back(*b);
    }
  }
  return out;
}

std::optional<NetInfo> localNetFrom(const std::vector<Iface>& ifaces, const IPv4& local) {
  for (const auto& i : ifaces) {
    // An interface without a hardware address, such as a tunnel, cannot be woken. If the default
    // route runs through one, the result is none.
    if (!i.hw) continue;
    for (const auto& a : i.addrs) {
      auto ip = asIPv4(a.ip);
      if (!ip || *ip != local) continue;
      NetInfo n;
      n.MAC = FormatMAC(*i.hw);
      // Without a usable mask the rest is still reported and Broadcast keeps its default.
      if (auto b = broadcastOf(a.ip, a.mask)) n.Broadcast = Dotted(*b);
      n.Iface = i.name;
      return n;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<Iface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<Iface> out;
  // getifaddrs lists an interface once per address, so entries are merged by name. The reference
  // holds only until the next call, which may grow the vector.
  auto find = [&out](const char* name) -> Iface& {
    for (auto& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(Iface{name});
    return out.back();
  };
  for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    Iface& i = find(p->ifa_name);
    i.up = (p->ifa_flags & IFF_UP) != 0;
    i.broadcast = (p->ifa_flags & IFF_BROADCAST) != 0;
    i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
    // Entries without an address still count for the name and flags set above.
    if (p->ifa_addr == nullptr) continue;
    if (auto hw = hardwareAddr(p->ifa_addr)) {
      i.hw = hw;
      continue;
    }
    IfaceAddr a;
    // Copies the bytes, because the list they point into is freed before the return.
    auto bytes = [](const void* src, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(src);
      return std::vector<std::uint8_t>(b, b + n);
    };
    if (p->ifa_addr->sa_family == AF_INET) {
      a.ip = bytes(&reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr, 4);
      if (p->ifa_netmask) {
        a.mask = bytes(&reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr, 4);
      }
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      a.ip = bytes(&reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr, 16);
      if (p->ifa_netmask) {
        a.mask = bytes(&reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask)->sin6_addr, 16);
      }
    } else {
      continue;
    }
    i.addrs.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<int> wake(const MAC& mac, const std::string& broadcast, const std::vector<IPv4>& local,
                       const SendFunc& send, const PauseFunc& pause, bool localNetworkPrivacy) {
  std::vector<IPv4> targets;
  auto addTarget = [&targets](const IPv4& a) {
    if (std::find(targets.begin(), targets.end(), a) == targets.end()) targets.push_back(a);
  };
  for (const auto& a : local) addTarget(a);
  addTarget(kLimitedBroadcast);
  if (auto b = lanBroadcast(broadcast)) addTarget(*b);

  std::string packet = MagicPacket(mac);
  int sent = 0;
  base::Error last;
  bool allUnreachable = true;
  for (int pass = 0; pass < 3; pass++) {
    if (pass > 0) pause(std::chrono::milliseconds(100));
    for (const auto& t : targets) {
      for (int port : {9, 7}) {
        if (auto err = send(t, port, packet)) {
          const base::Errno* e = err.As<base::Errno>();
          if (e == nullptr || e->code != EHOSTUNREACH) allUnreachable = false;
          last = err;
        } else {
          sent++;
        }
      }
    }
  }
  if (sent > 0) return sent;
  if (localNetworkPrivacy && allUnreachable) {
    last = base::Error::WithCause(
        last.message() +
            ": allow Orvel Agent under System Settings, Privacy & Security, Local Network",
        last);
  }
  return base::Wrapf(last, "no magic packet could be sent");
}

base::Error sendUDP(const IPv4& to, int port, std::string_view bytes) {
  std::string where = fmt::format("{}:{}", Dotted(to), port);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return base::Wrapf(base::FromErrno(errno), "dial udp {}", where);
  // Closes the socket on every return below.
  base::Fd owned(fd);
  int on = 1;
  timeval tv{2, 0};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  std::memcpy(&sa.sin_addr, to.data(), 4);
  // Broadcast must be allowed before connecting, or the system refuses such an address. The send
  // timeout is 2 seconds, so a stuck send cannot hold up the passes for long.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Wrapf(base::FromErrno(errno), "dial udp {}", where);
  }
  ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
  if (n < 0) return base::Wrapf(base::FromErrno(errno), "write udp {}", where);
  if (static_cast<std::size_t>(n) != bytes.size()) {
    return base::Errorf("write udp {}: short write", where);
  }
  return {};
}

}  // namespace detail

}  // namespace orvel::remote
