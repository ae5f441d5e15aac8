// Internals shared between the remote-control sources and their tests.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time.h"
#include "remote/remote.h"
#include "remote/system.h"

namespace orvel::remote::detail {

// ---- command arguments

struct CommandArgs {
  std::string action;
  std::optional<double> level;
  std::string id;
  std::string mac;
  std::string broadcast;
};
// Empty text and JSON null are no arguments. Anything but an object, or a key of the wrong type,
// is an error.
base::Result<CommandArgs> ParseArgs(std::string_view text);

// ---- live events

// Limit to ±limit, otherwise round half away from zero; not a number gives 0.
int clamp(const base::Json& number, double limit);
// Code points, each invalid UTF-8 byte counting as one.
std::size_t countChars(std::string_view s);

// ---- wake-on-LAN and the local network

using IPv4 = std::array<std::uint8_t, 4>;
std::string Dotted(const IPv4& a);
std::string FormatMAC(const MAC& m);
bool isPrivate(const IPv4& a);
bool isLinkLocal(const IPv4& a);

// The directed broadcast of a network given as address and mask bytes (4, or 16 for an
// IPv4-in-IPv6 address), or none.
std::optional<IPv4> broadcastOf(const std::vector<std::uint8_t>& ip,
                                const std::vector<std::uint8_t>& mask);
// A usable broadcast text of a command: 255.255.255.255, private or link-local IPv4.
std::optional<IPv4> lanBroadcast(std::string_view text);

struct IfaceAddr {
  std::vector<std::uint8_t> ip;
  std::vector<std::uint8_t> mask;
};
struct Iface {
  std::string name;
  bool up = false, broadcast = false, loopback = false;
  std::optional<MAC> hw;
  std::vector<IfaceAddr> addrs;
};
// The system's interfaces in its order; none when they cannot be listed.
std::optional<std::vector<Iface>> listInterfaces();
// The hardware address in a link-layer sockaddr of getifaddrs, when it is six bytes.
std::optional<MAC> hardwareAddr(const void* sockaddr);

std::vector<IPv4> localBroadcasts(const std::vector<Iface>& ifaces);
std::optional<NetInfo> localNetFrom(const std::vector<Iface>& ifaces, const IPv4& local);

using SendFunc = std::function<base::Error(const IPv4& to, int port, std::string_view bytes)>;
using PauseFunc = std::function<void(base::Duration)>;
// Three passes over the targets, ports 9 then 7, 100 ms apart; the number of packets sent.
// localNetworkPrivacy: the system refuses every send (EHOSTUNREACH) until the owner allows the
// app under Local Network, as macOS does; such a failure then says where to allow it.
base::Result<int> wake(const MAC& mac, const std::string& broadcast, const std::vector<IPv4>& local,
                       const SendFunc& send, const PauseFunc& pause,
                       bool localNetworkPrivacy = false);
// Whether this system asks the owner before a local-network broadcast (macOS).
extern const bool kLocalNetworkPrivacy;
base::Error sendUDP(const IPv4& to, int port, std::string_view bytes);

// ---- macOS tools and CoreGraphics

struct cgPoint {
  double X = 0, Y = 0;
};
// The CoreGraphics functions, bound at run time. Events and sources are opaque.
struct coreGraphics {
  void* (*eventCreate)(void* source) = nullptr;
  cgPoint (*eventGetLocation)(void* event) = nullptr;
  void* (*createMouseEvent)(void* source, std::uint32_t type, cgPoint point,
                            std::uint32_t button) = nullptr;
  void* (*createScrollEvent)(void* source, std::uint32_t units, std::uint32_t wheels,
                             std::int32_t wheel1, std::int32_t wheel2,
                             std::int32_t wheel3) = nullptr;
  void* (*createKeyboardEvent)(void* source, std::uint16_t key, bool down) = nullptr;
  void (*setUnicodeString)(void* event, unsigned long length, const std::uint16_t* units) = nullptr;
  void (*setIntegerField)(void* event, std::uint32_t field, std::int64_t value) = nullptr;
  void (*post)(std::uint32_t tap, void* event) = nullptr;
  void (*release)(const void* object) = nullptr;
  unsigned char (*trusted)() = nullptr;
  // The owner's double-click interval in seconds; 0 when it could not be read.
  double clickInterval = 0;

  // Posts the event at the HID tap and releases it; a null event is "macOS made no event".
  base::Error send(void* event) const;
  base::Result<cgPoint> pointer() const;
};
using CoreGraphicsLoader = std::function<base::Result<coreGraphics>()>;
// Opens the frameworks and binds the functions (macOS only; elsewhere the opening fails).
base::Result<coreGraphics> loadCoreGraphics();

// Line by line: enter between lines, each line in UTF-16 chunks of at most 20 units that never
// end between a high and a low surrogate.
std::vector<std::vector<std::vector<std::uint16_t>>> textChunks(std::string_view text);
std::optional<std::uint16_t> virtualKey(std::string_view name);

// The five input operations over CoreGraphics, loaded once on first use. A move while a button
// is held is that button's drag, and presses of one button in one spot within the double-click
// interval count up (double, triple click), as macOS's own input does.
class cgInput {
 public:
  cgInput(CoreGraphicsLoader load, base::Logger log, base::NowFunc now)
      : load_(std::move(load)), log_(log), now_(std::move(now)) {}
  base::Error MouseMove(int dx, int dy);
  base::Error MouseButton(const std::string& name, bool down);
  base::Error Scroll(int dx, int dy);
  base::Error Key(const std::string& name);
  base::Error TypeText(const std::string& text);

 private:
  base::Result<const coreGraphics*> graphics();
  base::Error key(const coreGraphics& cg, std::uint16_t code);

  CoreGraphicsLoader load_;
  base::Logger log_;
  base::NowFunc now_;
  std::once_flag once_;
  std::optional<coreGraphics> cg_;  // set once under once_
  base::Error err_;                 // set once under once_
  // Called from the live channel's reading task only, one at a time.
  std::uint32_t held_ = 0;  // bit per button number that is down
  struct click {
    std::uint32_t button = 0;
    cgPoint at;
    base::Time when;
    std::int64_t count = 0;  // 0: no click to continue
  } last_;
};

// The macOS system over a tool runner (stdout and stderr together, no shell) and a CoreGraphics
// loader.
std::shared_ptr<System> NewMacSystem(base::Logger log, base::Runner runner, CoreGraphicsLoader load,
                                     base::NowFunc now = base::Now);
// The runner of the system's tools: combined output, no shell, not bound to any context. macOS
// names its tools by absolute path; the Linux desktop's are looked up on PATH (searchPath).
base::Runner ToolRunner(bool searchPath = false);

// Linux: X11 input on the given display name (empty: $DISPLAY). Only on Linux.
std::shared_ptr<System> NewLinuxSystem(base::Logger log, std::string display);

// This platform's system without the Linux desktop's services: the macOS tools and CoreGraphics
// on macOS, X11 input on Linux. The Mac program's NewSystem.
std::shared_ptr<System> NewPlatformSystem(base::Logger log);

}  // namespace orvel::remote::detail
