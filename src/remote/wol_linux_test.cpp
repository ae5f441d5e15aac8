// Real magic packets, sent only between two network namespaces that this test creates and
// removes; nothing leaves them.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "remote/detail.h"
#include "remote/wol.h"

namespace orvel::remote {
namespace {

// Runs the ip tool and returns an empty error on success. Its stderr is merged into the output so
// the tool's own complaint reaches the skip message. args must not be empty, since args[0] names
// the failed step.
base::Error ip(std::vector<std::string> args) {
  base::ProcessOptions o;
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.mergeStderr = true;
  auto r = base::RunProcess(base::Context::Background(), o);
  if (r.err) return base::Errorf("ip {}: {} ({})", args[0], r.err, r.output);
  return {};
}

// Moves the calling thread into the named namespace.
bool enter(const std::string& ns) {
  base::Fd fd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && ::setns(fd.get(), CLONE_NEWNET) == 0;
}

// Two namespaces joined by a veth pair. The destructor deletes both names whether or not setup
// finished, so a half-made setup is removed too, and errors from names never created are ignored.
struct Namespaces {
  std::string a, b;
  bool made = false;
  std::string why;
  Namespaces() {
    // The process id keeps parallel runs apart and still fits Linux's limit of 15 characters for
    // an interface name: "ov", seven digits and a letter make ten.
    std::string tag = std::to_string(::getpid());
    a = "orvw" + tag + "a";
    b = "orvw" + tag + "b";
    if (::geteuid() != 0) {
      why = "not root";
      return;
    }
    for (auto& step : std::vector<std::vector<std::string>>{
             {"netns", "add", a},
             {"netns", "add", b},
             {"-n", a, "link", "add", "ov" + tag + "a", "type", "veth", "peer", "name",
              "ov" + tag + "b", "netns", b},
             {"-n", a, "addr", "add", "10.231.7.1/24", "broadcast", "+", "dev", "ov" + tag + "a"},
             {"-n", b, "addr", "add", "10.231.7.2/24", "broadcast", "+", "dev", "ov" + tag + "b"},
             {"-n", a, "link", "set", "ov" + tag + "a", "up"},
             {"-n", b, "link", "set", "ov" + tag + "b", "up"},
             {"-n", a, "route", "add", "default", "dev", "ov" + tag + "a"},
         }) {
      if (auto err = ip(step)) {
        why = err.message();
        return;
      }
    }
    made = true;
  }
  ~Namespaces() {
    (void)ip({"netns", "del", a});
    (void)ip({"netns", "del", b});
  }
};

TEST(WakeInNamespace, PacketsArriveOnPorts9And7) {
  Namespaces ns;
  if (!ns.made) GTEST_SKIP() << "cannot make network namespaces here: " << ns.why;
  MAC mac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

  std::promise<bool> ready;
  auto readyF = ready.get_future();
  std::map<int, std::vector<std::string>> got;
  std::thread listener([&] {
    if (!enter(ns.b)) {
      ready.set_value(false);
      return;
    }
    base::Fd owned[2];
    int fds[2];
    int ports[2] = {9, 7};
    for (int i = 0; i < 2; i++) {
      owned[i] = base::Fd(::socket(AF_INET, SOCK_DGRAM, 0));
      fds[i] = owned[i].get();
      int on = 1;
      ::setsockopt(fds[i], SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      timeval tv{0, 200000};
      ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(ports[i]));
      ::bind(fds[i], reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ready.set_value(true);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && got[9].size() + got[7].size() < 12) {
      for (int i = 0; i < 2; i++) {
        char buf[512];
        ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
        if (n >= 0) got[ports[i]].emplace_back(buf, static_cast<std::size_t>(n));
      }
    }
  });
  ASSERT_TRUE(readyF.get()) << "cannot enter " << ns.b;

  base::Result<int> sent = base::Errorf("not run");
  std::optional<NetInfo> net;
  std::thread sender([&] {
    if (!enter(ns.a)) return;
    net = LocalNet();
    sent = Wake(mac, "10.231.7.255");
  });
  sender.join();
  listener.join();

  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // 10.231.7.255 and 255.255.255.255 (the argument repeats the first), three passes, two ports.
  EXPECT_EQ(*sent, 12);
  for (int port : {9, 7}) {
    EXPECT_EQ(got[port].size(), 6u) << "port " << port;
    for (const auto& p : got[port]) EXPECT_EQ(p, MagicPacket(mac));
  }
  ASSERT_TRUE(net);
  EXPECT_EQ(net->Iface, "ov" + std::to_string(::getpid()) + "a");
  EXPECT_EQ(net->Broadcast, "10.231.7.255");
  EXPECT_TRUE(ParseMAC(net->MAC).ok()) << net->MAC;
}

}  // namespace
}  // namespace orvel::remote
