// The Linux desktop actions against the real services on private buses: python3-dbusmock's
// logind, mpv with its MPRIS plug-in, PipeWire with WirePlumber and a null sink. Never the
// machine's own buses, power or volume.
#include "remote/desktop_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/env.h"
#include "base/testing/skip.h"
#include "dbus/testing.h"
#include "remote/detail.h"
#include "remote/testutil.h"

namespace orvel::remote::detail {
namespace {

using namespace std::chrono_literals;
using dbus::testing::Child;
using dbus::testing::PrivateBus;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, where python3-dbusmock lives

BusOpener at(const std::string& address) {
  return [address] { return dbus::Bus::Address(address); };
}

BusOpener nowhere() {
  return [] { return dbus::Bus::Address("unix:path=/nonexistent/orvel-test-bus"); };
}

// Waits (at most 10 s) for cond, checking every 50 ms: the services answer in their own time.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 200; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// A runner that records each tool run and answers from a table (by tool name): no entry is
// "not installed".
struct RecordingRunner {
  std::map<std::string, base::ProcessResult> answers;
  std::vector<std::string> calls;
  base::Runner runner() {
    return [this](const base::Context&, const base::Command& c) {
      calls.push_back(c.name + " " + base::Join(c.args, " "));
      auto it = answers.find(c.name);
      if (it == answers.end()) {
        return base::ProcessResult{"", base::Wrapf(base::ErrNotExist(), "fork/exec {}", c.name)};
      }
      return it->second;
    };
  }
};

DesktopOptions options(BusOpener system, BusOpener session, base::Runner runner = {}) {
  DesktopOptions o;
  o.systemBus = std::move(system);
  o.sessionBus = std::move(session);
  o.runner = std::move(runner);
  o.input = std::make_shared<testing::FakeSystem>();
  o.pid = ::getpid();
  o.uid = 1000;
  return o;
}

// ---- logind

class Logind : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = PrivateBus::Start(&why);
    if (!bus_) ORVEL_SKIP_MISSING() << why;
    if (!base::FileExists(kPython)) ORVEL_SKIP_MISSING() << kPython << " is missing";
    mock_ = Child::Start({kPython, "-m", "dbusmock", "--system", "--template", "logind"},
                         {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address}, false, &why);
    if (!mock_ || !bus_->WaitForName("org.freedesktop.login1")) {
      ORVEL_SKIP_MISSING() << "python3-dbusmock's logind did not start: " << why;
    }
    auto b = dbus::Bus::Address(bus_->address);
    ASSERT_TRUE(b.ok());
    client_ = std::move(*b);
  }

  base::Result<std::vector<dbus::Value>> mock(const std::string& path, const std::string& method,
                                              std::vector<dbus::Arg> args) {
    return client_->Call(
        base::Context::Background(),
        {"org.freedesktop.login1", path, "org.freedesktop.DBus.Mock", method, std::move(args)}, 5s);
  }

  // The methods called on the object, with their first argument when it is a flag.
  std::vector<std::string> calls(const std::string& path) {
    std::vector<std::string> out;
    auto r = mock(path, "GetCalls", {});
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || r->empty()) return out;
    for (const auto& call : (*r)[0].items) {
      if (call.items.size() < 3) continue;
      std::string s = call.items[1].text;
      const auto& args = call.items[2].items;
      if (!args.empty() && args[0].unwrap().type == 'b') {
        s += args[0].unwrap().flag ? " true" : " false";
      }
      out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<Child> mock_;
  std::unique_ptr<dbus::Bus> client_;
};

TEST_F(Logind, PowerActionsGoToTheManagerAndLockToTheUsersSession) {
  auto added = mock(
      "/org/freedesktop/login1", "AddSession",
      {std::string("c7"), std::string("seat0"), std::uint32_t{1000}, std::string("owner"), true});
  ASSERT_TRUE(added.ok()) << added.error().message();
  auto sys = NewDesktopSystem(options(at(bus_->address), nowhere()));

  EXPECT_TRUE(sys->Caps().Power);
  for (const char* a : {"sleep", "restart", "shutdown", "lock"}) {
    EXPECT_FALSE(sys->Power(a)) << a;
  }
  EXPECT_TRUE(sys->Power("hibernate").Is(ErrNotAvailable()));
  // Not interactive: nobody may be at the machine to answer a prompt.
  EXPECT_EQ(calls("/org/freedesktop/login1"),
            (std::vector<std::string>{"AddSession", "AddSeat", "AddUser", "Suspend false",
                                      "Reboot false", "PowerOff false", "ListSessions"}));
  // The mock has no GetSessionByPID, as for an agent outside any session: the user's session.
  EXPECT_EQ(calls("/org/freedesktop/login1/session/c7"), (std::vector<std::string>{"Lock"}));
}

TEST_F(Logind, ARefusalIsNotAllowedWithLogindsWordsEscaped) {
  auto replaced = mock("/org/freedesktop/login1", "AddMethod",
                       {std::string("org.freedesktop.login1.Manager"), std::string("Suspend"),
                        std::string("b"), std::string(""),
                        std::string("raise dbus.exceptions.DBusException('Interactive "
                                    "authentication required.\\n\\x1b[31mred', name='org."
                                    "freedesktop.DBus.Error.InteractiveAuthorizationRequired')")});
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  auto sys = NewDesktopSystem(options(at(bus_->address), nowhere()));
  base::Error err = sys->Power("sleep");
  EXPECT_TRUE(err.Is(ErrNotAllowed())) << err.message();
  EXPECT_TRUE(err.message().starts_with("the system has not allowed Orvel Agent to do that: "))
      << err.message();
  EXPECT_TRUE(base::Contains(err.message(), "Interactive authentication required.\\n\\x1b[31mred"))
      << err.message();
  EXPECT_FALSE(base::Contains(err.message(), "\n"));

  // No session for this user: lock is not available.
  err = sys->Power("lock");
  EXPECT_TRUE(err.Is(ErrNotAvailable())) << err.message();
}

TEST(LogindMissing, PowerIsNotAvailable) {
  std::string why;
  auto bus = PrivateBus::Start(&why);
  if (!bus) ORVEL_SKIP_MISSING() << why;
  for (auto opener : {at(bus->address), nowhere()}) {
    auto sys = NewDesktopSystem(options(opener, nowhere()));
    EXPECT_FALSE(sys->Caps().Power);
    base::Error err = sys->Power("sleep");
    EXPECT_TRUE(err.Is(ErrNotAvailable())) << err.message();
  }
}

// ---- MPRIS with real players

// One second of a tone, as a WAV file.
void writeTone(const std::string& path) {
  const std::uint32_t rate = 8000, n = 8000;
  std::string d;
  auto u32 = [&](std::uint32_t v) { d.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { d.append(reinterpret_cast<const char*>(&v), 2); };
  d += "RIFF";
  u32(36 + n * 2);
  d += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  d += "data";
  u32(n * 2);
  for (std::uint32_t i = 0; i < n; i++)
    u16(static_cast<std::uint16_t>((i % 40) < 20 ? 6000 : -6000));
  ASSERT_FALSE(base::WriteFileAtomic(path, d, 0600));
}

class Mpris : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = PrivateBus::Start(&why);
    if (!bus_) ORVEL_SKIP_MISSING() << why;
    for (const char* tool : {"mpv", "playerctl"}) {
      if (base::LookPath(tool).empty()) ORVEL_SKIP_MISSING() << tool << " is not installed";
    }
    if (!base::FileExists(kPlugin)) ORVEL_SKIP_MISSING() << "mpv-mpris is not installed";
    tone_ = dir_.path() + "/tone.wav";
    writeTone(tone_);
  }

  static constexpr const char* kPlugin = "/usr/lib/mpv-mpris/mpris.so";

  // Starts a player on the private bus and gives its short name as playerctl knows it.
  std::string player(bool paused) {
    std::vector<std::string> argv = {"mpv",
                                     "--idle=yes",
                                     "--no-config",
                                     "--no-video",
                                     "--ao=null",
                                     "--loop-file=inf",
                                     std::string("--script=") + kPlugin};
    if (paused) argv.push_back("--pause");
    argv.push_back(tone_);
    std::string why;
    auto before = names();
    auto c = Child::Start(argv, {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address}, false, &why);
    EXPECT_TRUE(c) << why;
    players_.push_back(std::move(c));
    std::string added;
    EXPECT_TRUE(eventually([&] {
      for (const auto& n : names()) {
        if (std::find(before.begin(), before.end(), n) == before.end()) added = n;
      }
      return !added.empty();
    })) << "the player did not come up on the bus";
    std::string shortName = added.substr(std::string("org.mpris.MediaPlayer2.").size());
    EXPECT_TRUE(eventually([&] { return status(shortName) == (paused ? "Paused" : "Playing"); }));
    return shortName;
  }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto b = dbus::Bus::Address(bus_->address);
    if (!b.ok()) return out;
    auto n = (*b)->ListNames(base::Context::Background(), 5s);
    if (!n.ok()) return out;
    for (const auto& x : *n) {
      if (x.starts_with("org.mpris.MediaPlayer2.")) out.push_back(x);
    }
    return out;
  }

  // What playerctl reads of the player.
  std::string status(const std::string& shortName) {
    base::ProcessOptions o;
    o.argv = {"playerctl", "-p", shortName, "status"};
    o.extraEnv = {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address};
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto r = base::RunProcess(ctx, o);
    cancel();
    return std::string(base::TrimSpace(r.output));
  }

  std::shared_ptr<System> system() {
    return NewDesktopSystem(options(nowhere(), at(bus_->address), noAudio_.runner()));
  }

  RecordingRunner noAudio_;  // no audio server: the players alone decide
  testing::TempDir dir_;
  std::string tone_;
  std::unique_ptr<PrivateBus> bus_;
  std::vector<std::unique_ptr<Child>> players_;
};

TEST_F(Mpris, NoPlayerIsTheUnsupportedAnswer) {
  auto sys = system();
  EXPECT_FALSE(sys->Caps().Media);
  for (const char* a : {"play_pause", "next", "previous"}) {
    base::Error err = sys->Media(a);
    EXPECT_TRUE(err.Is(ErrNotAvailable())) << a;
    EXPECT_EQ(err.message(), "not available on this system: no media player is running");
  }
}

TEST_F(Mpris, PlayPauseGoesToThePlayingPlayerThenToTheOneThatPlayedLast) {
  std::string paused = player(true);
  std::string playing = player(false);
  auto sys = system();
  EXPECT_TRUE(sys->Caps().Media);

  ASSERT_FALSE(sys->Media("play_pause"));
  EXPECT_TRUE(eventually([&] { return status(playing) == "Paused"; }));
  EXPECT_EQ(status(paused), "Paused");

  // Neither plays now: the one that played last starts again, not the other.
  ASSERT_FALSE(sys->Media("play_pause"));
  EXPECT_TRUE(eventually([&] { return status(playing) == "Playing"; }));
  EXPECT_EQ(status(paused), "Paused");
}

TEST_F(Mpris, APausedPlayerAloneIsResumed) {
  std::string p = player(true);
  auto sys = system();
  ASSERT_FALSE(sys->Media("play_pause"));
  EXPECT_TRUE(eventually([&] { return status(p) == "Playing"; }));
}

// ---- volume

TEST(Volume, PipeWireWithANullSink) {
  for (const char* tool : {"pipewire", "wireplumber", "wpctl", "pw-cli"}) {
    if (base::LookPath(tool).empty()) ORVEL_SKIP_MISSING() << tool << " is not installed";
  }
  std::string why;
  auto bus = PrivateBus::Start(&why);
  if (!bus) ORVEL_SKIP_MISSING() << why;
  testing::TempDir run;
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run.path(),
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus->address};
  auto pw = Child::Start({"pipewire"}, env, false, &why);
  ASSERT_TRUE(pw) << why;
  ASSERT_TRUE(eventually([&] { return base::FileExists(run.path() + "/pipewire-0"); }))
      << "pipewire did not start";
  auto wp = Child::Start({"wireplumber"}, env, false, &why);
  ASSERT_TRUE(wp) << why;
  base::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", run.path().c_str());
  auto tool = [&](std::vector<std::string> argv) {
    base::ProcessOptions o;
    o.argv = std::move(argv);
    o.mergeStderr = true;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto r = base::RunProcess(ctx, o);
    cancel();
    return r;
  };
  ASSERT_FALSE(tool({"pw-cli", "create-node", "adapter",
                     "{ factory.name=support.null-audio-sink node.name=orvel-test-sink "
                     "media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"})
                   .err);
  auto volume = [&] {
    return std::string(
        base::TrimSpace(tool({"wpctl", "get-volume", "@DEFAULT_AUDIO_SINK@"}).output));
  };
  ASSERT_TRUE(eventually([&] { return volume().starts_with("Volume: "); })) << volume();

  DesktopOptions o = options(nowhere(), nowhere(), ToolRunner(true));
  auto sys = NewDesktopSystem(std::move(o));
  EXPECT_TRUE(sys->Caps().Media);  // an audio server, even without a player
  ASSERT_FALSE(sys->SetVolume(37));
  EXPECT_EQ(volume(), "Volume: 0.37");
  ASSERT_FALSE(sys->Media("volume_up"));
  EXPECT_EQ(volume(), "Volume: 0.43");
  ASSERT_FALSE(sys->Media("volume_down"));
  EXPECT_EQ(volume(), "Volume: 0.37");
  ASSERT_FALSE(sys->Media("mute"));
  EXPECT_EQ(volume(), "Volume: 0.37 [MUTED]");
  ASSERT_FALSE(sys->Media("mute"));
  // The top of the scale holds at 100.
  ASSERT_FALSE(sys->SetVolume(98));
  ASSERT_FALSE(sys->Media("volume_up"));
  EXPECT_EQ(volume(), "Volume: 1.00");
}

TEST(Volume, PulseAudioWhenPipeWireIsAbsentAndNeitherIsNotAvailable) {
  RecordingRunner pulse;
  pulse.answers["pactl"] = {
      "Volume: front-left: 62259 /  97% / -0.79 dB,   front-right: 62259 /  "
      "97% / -0.79 dB\n",
      {}};
  auto sys = NewDesktopSystem(options(nowhere(), nowhere(), pulse.runner()));
  ASSERT_FALSE(sys->SetVolume(37));
  ASSERT_FALSE(sys->Media("volume_up"));
  ASSERT_FALSE(sys->Media("volume_down"));
  ASSERT_FALSE(sys->Media("mute"));
  const std::string wp = "wpctl get-volume @DEFAULT_AUDIO_SINK@",
                    get = "pactl get-sink-volume @DEFAULT_SINK@";
  EXPECT_EQ(pulse.calls,
            (std::vector<std::string>{wp, get, "pactl set-sink-volume @DEFAULT_SINK@ 37%", wp, get,
                                      get, "pactl set-sink-volume @DEFAULT_SINK@ 100%", wp, get,
                                      "pactl set-sink-volume @DEFAULT_SINK@ -6%", wp, get,
                                      "pactl set-sink-mute @DEFAULT_SINK@ toggle"}));

  RecordingRunner none;
  sys = NewDesktopSystem(options(nowhere(), nowhere(), none.runner()));
  EXPECT_FALSE(sys->Caps().Media);
  base::Error err = sys->SetVolume(37);
  EXPECT_TRUE(err.Is(ErrNotAvailable()));
  EXPECT_EQ(err.message(), "not available on this system: no audio server is running");
}

// ---- apps

TEST(Launch, ProgramsRunWithTheirArgumentsAndTheRestGoesToTheOpener) {
  testing::TempDir dir;
  const std::string doc = dir.path() + "/notes.txt";
  ASSERT_FALSE(base::WriteFileAtomic(doc, "x", 0600));
  std::vector<std::string> started;
  DesktopOptions o = options(nowhere(), nowhere());
  o.launcher = [&](const base::Command& c) {
    started.push_back(c.name + " " + base::Join(c.args, " "));
    return base::Error();
  };
  auto sys = NewDesktopSystem(std::move(o));
  const std::string sh = base::LookPath("sh");
  EXPECT_FALSE(sys->Open(sh, {"-c", "exit 0"}));
  EXPECT_FALSE(sys->Open("sh", {}));
  EXPECT_FALSE(sys->Open(doc, {"ignored"}));
  EXPECT_FALSE(sys->Open("steam://rungameid/440", {}));
  EXPECT_TRUE(sys->Open(dir.path() + "/missing", {}).Is(base::ErrNotExist()));
  EXPECT_EQ(started, (std::vector<std::string>{
                         "setsid --fork -- " + sh + " -c exit 0",
                         "setsid --fork -- " + sh,
                         "setsid --fork -- xdg-open " + doc,
                         "setsid --fork -- xdg-open steam://rungameid/440",
                     }));
  EXPECT_TRUE(sys->Caps().Launch);
  EXPECT_EQ(sys->Caps().OS, "linux");
}

TEST(Launch, AStartedProgramHasASessionOfItsOwnAndNoOutput) {
  if (base::LookPath("setsid").empty()) ORVEL_SKIP_MISSING() << "setsid is not installed";
  testing::TempDir dir;
  const std::string out = dir.path() + "/seen";
  const std::string script = dir.path() + "/app";
  ASSERT_FALSE(base::WriteFileAtomic(
      script,
      "#!/bin/sh\n"
      "out=$(readlink /proc/$$/fd/1)\n"
      "{ echo \"$1\"; ps -o sid= -p $$; echo $$; echo \"$out\"; } > \"$2.tmp\"\n"
      "mv \"$2.tmp\" \"$2\"\n"
      "echo noise\n",
      0700));
  auto sys = NewDesktopSystem(options(nowhere(), nowhere()));
  ASSERT_FALSE(sys->Open(script, {"arg one", out}));
  ASSERT_TRUE(eventually([&] { return base::FileExists(out); }));
  const std::string seen = *base::ReadFile(out, 4096);
  auto lines = base::Lines(seen);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "arg one");
  EXPECT_EQ(base::TrimSpace(lines[1]), lines[2]);  // the leader of its own session
  EXPECT_EQ(lines[3], "/dev/null");
}

}  // namespace
}  // namespace orvel::remote::detail
