#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/testing/skip.h"
#include "dbus/dbus.h"
#include "dbus/testing.h"

namespace orvel::dbus {
namespace {

using namespace std::chrono_literals;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = testing::PrivateBus::Start(&why);
    if (!daemon_) {
      ORVEL_SKIP_MISSING() << why;
    }
  }

  std::unique_ptr<Bus> connect() {
    auto b = Bus::Address(daemon_->address);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }

  // A second connection that takes a name and never answers what is sent to it.
  std::unique_ptr<Bus> silentPeer(const std::string& name) {
    auto peer = connect();
    auto r = peer->Call(base::Context::Background(),
                        {"org.freedesktop.DBus",
                         "/org/freedesktop/DBus",
                         "org.freedesktop.DBus",
                         "RequestName",
                         {name, std::uint32_t{0}}},
                        5s);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return peer;
  }

  std::unique_ptr<testing::PrivateBus> daemon_;
};

TEST_F(BusTest, NamesPropertiesAndRefusals) {
  auto bus = connect();
  auto ctx = base::Context::Background();

  auto names = bus->ListNames(ctx, 5s);
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_NE(std::find(names->begin(), names->end(), "org.freedesktop.DBus"), names->end());
  EXPECT_NE(std::find(names->begin(), names->end(), bus->UniqueName()), names->end());

  auto has = bus->NameHasOwner(ctx, "org.orvel.Nobody", 5s);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);

  // The daemon's own property: a list of texts in a variant.
  auto features = bus->Property(ctx, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "Interfaces", 5s);
  ASSERT_TRUE(features.ok()) << features.error().message();
  EXPECT_EQ(features->type, 'a');

  // A refusal keeps the peer's error name and message.
  auto r = bus->Call(ctx, {"org.orvel.Nobody", "/x", "org.orvel.X", "Go", {}}, 5s);
  ASSERT_FALSE(r.ok());
  const auto* re = r.error().As<RemoteError>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->name, "org.freedesktop.DBus.Error.ServiceUnknown");
  EXPECT_TRUE(r.error().message().starts_with(
      "calling org.orvel.X.Go of org.orvel.Nobody: org.freedesktop.DBus.Error.ServiceUnknown: "))
      << r.error().message();
}

TEST_F(BusTest, CallsEndAtTheirLimitOrWithTheirContext) {
  auto peer = silentPeer("org.orvel.Silent");
  auto bus = connect();
  MethodCall call{"org.orvel.Silent", "/", "org.orvel.Silent", "Wait", {std::string("x")}};

  auto r = bus->Call(base::Context::Background(), call, 100ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().message();

  auto [done, cancelDone] = base::WithCancel(base::Context::Background());
  cancelDone();
  r = bus->Call(done, call, 60s);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));

  // Cancelled while waiting: a stop from another thread cuts the wait short.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  r = bus->Call(ctx, call, 60s);
  stopper.join();
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();

  // The connection still serves calls afterwards.
  EXPECT_TRUE(bus->NameHasOwner(base::Context::Background(), "org.orvel.Silent", 5s).ok());
}

TEST_F(BusTest, SignalsReachASubscriptionOnAListeningThread) {
  auto bus = connect();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> owned;  // names that got an owner
  auto sub = bus->Subscribe(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged"},
      [&](const Signal& s) {
        ASSERT_EQ(s.args.size(), 3u);
        if (s.args[2].text.empty()) return;
        std::lock_guard l(mu);
        owned.push_back(s.args[0].text);
        cv.notify_all();
      });
  ASSERT_TRUE(sub.ok()) << sub.error().message();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error listened;
  std::thread listener([&, c = ctx] { listened = bus->Listen(c); });

  // Calls from another thread go on while the listener waits.
  ASSERT_TRUE(bus->NameHasOwner(base::Context::Background(), "org.orvel.A", 5s).ok());
  auto peer = silentPeer("org.orvel.A");
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] {
      return std::find(owned.begin(), owned.end(), "org.orvel.A") != owned.end();
    }));
  }
  cancel();
  listener.join();
  EXPECT_TRUE(listened.Is(base::ErrCanceled()));
}

// What a sleep watcher does: logind's PrepareForSleep on the system bus, heard on a thread that
// its context stops.
TEST_F(BusTest, PrepareForSleepFromLogindReachesASubscriber) {
  if (!base::FileExists("/usr/bin/python3")) ORVEL_SKIP_MISSING() << "/usr/bin/python3 is missing";
  std::string why;
  auto mock = testing::Child::Start(
      {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
      {"DBUS_SYSTEM_BUS_ADDRESS=" + daemon_->address}, false, &why);
  if (!mock || !daemon_->WaitForName("org.freedesktop.login1")) {
    ORVEL_SKIP_MISSING() << "python3-dbusmock's logind did not start: " << why;
  }
  auto bus = connect();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> heard;
  auto sub = bus->Subscribe({"org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "PrepareForSleep"},
                            [&](const Signal& s) {
                              std::lock_guard l(mu);
                              heard.push_back(!s.args.empty() && s.args[0].flag);
                              cv.notify_all();
                            });
  ASSERT_TRUE(sub.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread listener([&, c = ctx] { (void)bus->Listen(c); });

  auto other = connect();
  const MethodCall addSleep{"org.freedesktop.login1",
                            "/org/freedesktop/login1",
                            "org.freedesktop.DBus.Mock",
                            "AddMethod",
                            {std::string("org.freedesktop.login1.Manager"), std::string("Sleepy"),
                             std::string("b"), std::string(""),
                             std::string("self.EmitSignal('org.freedesktop.login1.Manager', "
                                         "'PrepareForSleep', 'b', [args[0]])")}};
  ASSERT_TRUE(other->Call(base::Context::Background(), addSleep, 5s).ok());
  // The subscription is in place once a call on its connection has been answered.
  ASSERT_TRUE(bus->NameHasOwner(base::Context::Background(), "org.freedesktop.login1", 5s).ok());
  for (bool going : {true, false}) {
    auto r = other->Call(base::Context::Background(),
                         {"org.freedesktop.login1",
                          "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager",
                          "Sleepy",
                          {going}},
                         5s);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 20s, [&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  }
  cancel();
  listener.join();
}

TEST(BusAddress, AnAddressWithNoDaemonFails) {
  auto b = Bus::Address("unix:path=/nonexistent/orvel-bus");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().message().starts_with("connecting to the bus at unix:path=/nonexistent"))
      << b.error().message();
}

}  // namespace
}  // namespace orvel::dbus
