#include "remote/wol.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "remote/detail.h"

namespace orvel::remote {
namespace {

using detail::IPv4;

TEST(ParseMAC, Forms) {
  MAC want{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  // The last form shows that case may be mixed and that surrounding white space is trimmed.
  for (const char* ok :
       {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e", "001a.2b3c.4d5e", " 00:1A:2b:3C:4d:5E\n"}) {
    auto m = ParseMAC(ok);
    ASSERT_TRUE(m.ok()) << ok;
    EXPECT_EQ(*m, want) << ok;
  }
  // Besides the two reserved addresses, these cover eight and five bytes, a non-hexadecimal digit,
  // a one-digit group, mixed separators, no separators, empty text and a fourth dotted group.
  for (const char* bad :
       {"00:00:00:00:00:00", "ff:ff:ff:ff:ff:ff", "FF-FF-FF-FF-FF-FF", "00:1a:2b:3c:4d:5e:6f:70",
        "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5g", "0:1a:2b:3c:4d:5e", "00:1a-2b:3c:4d:5e",
        "001a2b3c4d5e", "", "001a.2b3c.4d5e.6f70"}) {
    auto m = ParseMAC(bad);
    ASSERT_FALSE(m.ok()) << bad;
    EXPECT_EQ(m.error().message(), "not a network card address");
  }
}

TEST(MagicPacket, Layout) {
  auto p = MagicPacket({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  ASSERT_EQ(p.size(), 102u);
  EXPECT_EQ(p.substr(0, 6), std::string(6, '\xff'));
  EXPECT_EQ(p[6], '\x00');
  EXPECT_EQ(p[7], '\x1a');
  // Copies start at offsets 6, 12 and so on up to 6 + 15 * 6 = 96, so this compares the last copy
  // with the first.
  EXPECT_EQ(p.substr(96), p.substr(6, 6));
}

TEST(Broadcast, OfNetworkAndArgument) {
  using V = std::vector<std::uint8_t>;
  // The host bits left clear by the mask are set: 20 | 0 | 255 gives 255 in the last byte.
  EXPECT_EQ(detail::broadcastOf(V{192, 168, 1, 20}, V{255, 255, 255, 0}), (IPv4{192, 168, 1, 255}));
  // An IPv4 address in its sixteen-byte mapped form must work with a sixteen-byte mask, whose last
  // four bytes count, and with a plain four-byte one.
  V mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  V mask16{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0};
  EXPECT_EQ(detail::broadcastOf(mapped, mask16), (IPv4{10, 1, 255, 255}));
  EXPECT_EQ(detail::broadcastOf(mapped, V{255, 0, 0, 0}), (IPv4{10, 255, 255, 255}));
  V v6(16, 0);
  v6[0] = 0xfe;
  v6[1] = 0x80;
  EXPECT_FALSE(detail::broadcastOf(v6, mask16));
  // A mask whose length fits no address form gives no broadcast.
  EXPECT_FALSE(detail::broadcastOf(V{10, 0, 0, 1}, V{255, 255}));

  struct Case {
    const char* text;
    std::optional<IPv4> want;
  } cases[] = {
      {"192.168.1.255", IPv4{192, 168, 1, 255}},
      {" 10.0.0.255 ", IPv4{10, 0, 0, 255}},
      {"172.31.255.255", IPv4{172, 31, 255, 255}},
      {"169.254.255.255", IPv4{169, 254, 255, 255}},
      {"255.255.255.255", IPv4{255, 255, 255, 255}},
      {"203.0.113.7", std::nullopt},
      {"172.32.0.255", std::nullopt},
      {"ff02::1", std::nullopt},
      {"::ffff:192.168.1.255", std::nullopt},
      {"192.168.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::lanBroadcast(c.text), c.want) << c.text;
}

std::vector<detail::Iface> mac() {
  using V = std::vector<std::uint8_t>;
  return {
      {.name = "lo0", .up = true, .loopback = true, .addrs = {{V{127, 0, 0, 1}, V{255, 0, 0, 0}}}},
      {.name = "en0",
       .up = true,
       .broadcast = true,
       .hw = MAC{0xa4, 0x83, 0xe7, 1, 2, 3},
       .addrs = {{V{192, 168, 1, 20}, V{255, 255, 255, 0}}}},
      {.name = "utun0", .up = true, .addrs = {{V{10, 8, 0, 2}, V{255, 255, 255, 0}}}},
      {.name = "en5",
       .up = true,
       .broadcast = true,
       .hw = MAC{0xa4, 0x83, 0xe7, 9, 9, 9},
       .addrs = {{V{100, 64, 0, 5}, V{255, 192, 0, 0}}}},
      {.name = "en7",
       .broadcast = true,
       .hw = MAC{2, 2, 2, 2, 2, 2},
       .addrs = {{V{10, 9, 0, 1}, V{255, 255, 0, 0}}}},
  };
}

TEST(LocalNet, BroadcastsAndIdentity) {
  auto b = detail::localBroadcasts(mac());
  EXPECT_EQ(b, (std::vector<IPv4>{{192, 168, 1, 255}}));  // not loopback, tunnel, CGNAT or down
  auto n = detail::localNetFrom(mac(), {192, 168, 1, 20});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->MAC, "a4:83:e7:01:02:03");
  EXPECT_EQ(n->Broadcast, "192.168.1.255");
  EXPECT_EQ(n->Iface, "en0");
  EXPECT_FALSE(detail::localNetFrom(mac(), {10, 8, 0, 2}));  // no hardware address
  // No interface in the list holds this address.
  EXPECT_FALSE(detail::localNetFrom(mac(), {192, 168, 9, 9}));
}

TEST(Wake, TargetsPassesAndCount) {
  std::vector<std::string> sent;
  std::vector<base::Duration> pauses;
  auto send = [&](const IPv4& to, int port, std::string_view bytes) {
    EXPECT_EQ(bytes.size(), 102u);
    sent.push_back(fmt::format("{}:{}", detail::Dotted(to), port));
    return base::Error();
  };
  auto pause = [&](base::Duration d) { pauses.push_back(d); };
  MAC m{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  auto local = detail::localBroadcasts(mac());
  // The argument repeats the local broadcast and must not be sent to twice: 2 targets * 2 ports *
  // 3 passes = 12.
  auto n = detail::wake(m, "192.168.1.255", local, send, pause);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 12);
  std::vector<std::string> pass = {"192.168.1.255:9", "192.168.1.255:7", "255.255.255.255:9",
                                   "255.255.255.255:7"};
  std::vector<std::string> want;
  for (int i = 0; i < 3; i++) want.insert(want.end(), pass.begin(), pass.end());
  EXPECT_EQ(sent, want);
  // Pauses fall between passes, so three passes make two.
  EXPECT_EQ(pauses, (std::vector<base::Duration>(2, std::chrono::milliseconds(100))));

  sent.clear();
  EXPECT_EQ(*detail::wake(m, "203.0.113.7", {}, send, pause), 6);  // public: ignored
  EXPECT_EQ(sent[0], "255.255.255.255:9");
  sent.clear();
  EXPECT_EQ(*detail::wake(m, "10.0.0.255", {}, send, pause), 12);
  EXPECT_EQ(sent[2], "10.0.0.255:9");

  // Some failures are counted out; all failing is an error with the last cause.
  int calls = 0;
  auto flaky = [&](const IPv4&, int port, std::string_view) {
    calls++;
    return port == 7 ? base::Errorf("write udp: no route") : base::Error();
  };
  // One target over three passes makes six attempts; the three on port 7 fail, leaving 3.
  EXPECT_EQ(*detail::wake(m, "", {}, flaky, pause), 3);
  auto dead = [&](const IPv4& to, int port, std::string_view) {
    return base::Errorf("write udp {}:{}: network is unreachable", detail::Dotted(to), port);
  };
  auto err = detail::wake(m, "", {}, dead, pause);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(),
            "no magic packet could be sent: write udp 255.255.255.255:7: network is unreachable");
}

TEST(Wake, EveryPacketRefusedOnAMacSaysToAllowTheLocalNetwork) {
  MAC m = *ParseMAC("00:1a:2b:3c:4d:5e");
  auto pause = [](base::Duration) {};
  auto unreachable = [](const detail::IPv4& to, int port, std::string_view) {
    return base::Wrapf(base::FromErrno(EHOSTUNREACH), "write udp {}:{}", detail::Dotted(to), port);
  };
  const std::string refused = "no magic packet could be sent: write udp 255.255.255.255:7: " +
                              base::FromErrno(EHOSTUNREACH).message();
  auto err = detail::wake(m, "", {}, unreachable, pause, true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(
      err.error().message(),
      refused + ": allow Orvel Agent under System Settings, Privacy & Security, Local Network");
  EXPECT_NE(err.error().template As<base::Errno>(), nullptr) << "the cause stays attached";

  // Where the system does not ask (Linux), or when another error is among them, no hint.
  EXPECT_EQ(detail::wake(m, "", {}, unreachable, pause, false).error().message(), refused);
  int n = 0;
  auto mixed = [&](const detail::IPv4& to, int port, std::string_view b) {
    return n++ == 0 ? base::Errorf("write udp: message too long") : unreachable(to, port, b);
  };
  EXPECT_EQ(detail::wake(m, "", {}, mixed, pause, true).error().message(), refused);
}

}  // namespace
}  // namespace orvel::remote
