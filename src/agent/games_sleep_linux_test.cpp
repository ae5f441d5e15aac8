// Sleep through logind's signal: python3-dbusmock's logind on a private bus standing for the
// system bus (never the machine's own) sends PrepareForSleep to the games loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "base/process.h"
#include "base/testing/skip.h"
#include "base/testing/temp_dir.h"
#include "dbus/testing.h"
#include "games/logind_linux.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;

// Asks the mock to send PrepareForSleep(asleep).
base::Error prepareForSleep(const std::string& address, bool asleep) {
  base::ProcessOptions o;
  o.argv = {"busctl",
            "--address=" + address,
            "call",
            "org.freedesktop.login1",
            "/org/freedesktop/login1",
            "org.freedesktop.DBus.Mock",
            "EmitSignal",
            "sssav",
            "org.freedesktop.login1.Manager",
            "PrepareForSleep",
            "b",
            "1",
            "b",
            asleep ? "true" : "false"};
  auto r = base::RunProcess(base::Context::Background(), o);
  if (r.err) return base::Wrapf(r.err, "busctl: {}", r.output);
  return {};
}

TEST(GamesSleepLogind, PrepareForSleepEndsTheSessionAtItsLastSightingInTheSessionsFile) {
  std::string why;
  auto bus = dbus::testing::PrivateBus::Start(&why);
  if (!bus) {
    ORVEL_SKIP_MISSING() << why;
  }
  if (base::LookPath("busctl").empty()) {
    ORVEL_SKIP_MISSING() << "busctl is not installed";
  }
  auto mock = dbus::testing::Child::Start(
      {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
      {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address}, false, &why);
  if (!mock) {
    ORVEL_SKIP_MISSING() << why;
  }
  if (!bus->WaitForName("org.freedesktop.login1")) {
    ORVEL_SKIP_MISSING() << "python3-dbusmock's logind template did not start";
  }

  base::testing::TempDir d;
  const std::string path = d / "games.json";
  games::File file(path);
  fakes::SleepRig rig;
  rig.gameStore = std::make_shared<games::File>(path);
  std::string address = bus->address;
  rig.sleepWatch = games::NewLogindSleep([address] { return dbus::Bus::Address(address); });
  rig.watcher->Set({{"steam:570", "Dota 2", "steam", 570}});
  rig.Start();
  rig.Looks(1, 4);  // seen at 30, 60, 90 and 120 s
  rig.sleeper.WaitCall(5);

  // The watch subscribes on its own thread: the signal is sent until the loop has taken it.
  games::Saved saved;
  for (int i = 0; i < 5 && saved.Done.empty(); i++) {
    ASSERT_TRUE(prepareForSleep(address, true).ok());
    fakes::Eventually([&] {
      auto s = file.Load();
      if (s.ok()) saved = *s;
      return !saved.Done.empty();
    });
  }
  EXPECT_TRUE(saved.Open.empty());
  ASSERT_EQ(saved.Done.size(), 1u);
  EXPECT_EQ(saved.Done[0].Start, rig.t0 + 30s);
  EXPECT_EQ(saved.Done[0].End, rig.t0 + 120s);
  EXPECT_EQ(saved.Done[0].Seconds, 90);
  EXPECT_FALSE(saved.Done[0].Open);

  // The wake: a look at once, a new session from then on.
  rig.clock.Advance(8h);
  ASSERT_TRUE(prepareForSleep(address, false).ok());
  ASSERT_TRUE(fakes::Eventually([&] { return rig.watcher->looks.load() == 5; }));
  ASSERT_TRUE(fakes::Eventually([&] {
    auto s = file.Load();
    return s.ok() && s->Open.size() == 1 && s->Open[0].Start == rig.t0 + 120s + 8h;
  }));
}

}  // namespace
}  // namespace orvel::agent
