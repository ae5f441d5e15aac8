/*
 * Exercises a Remote through Handle, Apps and Describe, with the operating system, the sleep, the
 * wake-up sender and the network lookup replaced by fakes that record what they are asked. Each
 * test gets its state from a Fixture, which writes a real remote.json into a temporary directory
 * and builds the Remote on first use. Expected failures are compared as "code: message" and
 * successes as JSON text, so wording and key order are both part of what is checked.
 */
#include "remote/remote.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "remote/detail.h"
#include "remote/testutil.h"

namespace orvel::remote {
namespace {

using testing::FakeSystem;
using testing::LogLines;
using testing::TempDir;

// The hooks given to the Remote capture `this`, so a test may change games, wakeAnswer or the fake
// system between calls and the next call sees it. withSteam is different: it is read once, when
// the Remote is built, and must be set before the first r() or handle().
struct Fixture {
  TempDir dir;
  // Members are initialised in declaration order, so dir has to stay above file, whose path is
  // built from it.
  std::shared_ptr<File> file = std::make_shared<File>(dir / "remote.json");
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  LogLines log;
  std::vector<base::Duration> slept;
  std::vector<std::pair<std::string, std::string>> woken;
  base::Result<int> wakeAnswer = 12;
  std::vector<SteamGame> games;
  bool withSteam = false;
  std::shared_ptr<Remote> remote;

  explicit Fixture(bool enabled = true, std::string apps = "[]") {
    // Doubled braces are fmt's escape for a literal brace. `apps` is pasted in as raw JSON, so it
    // must be a complete list.
    write(fmt::format(R"({{"enabled": {}, "apps": {}}})", enabled ? "true" : "false", apps));
  }
  void write(const std::string& text) {
    // A fresh File so the cache never hides a rewrite within one mtime tick.
    file = std::make_shared<File>(dir / "remote.json");
    EXPECT_FALSE(base::WriteFileAtomic(file->Path(), text, 0600));
    // The old Remote still holds the previous File, so it is dropped and the next r() builds one
    // around the new File.
    remote.reset();
  }
  Remote& r() {
    if (!remote) {
      Options o;
      o.File = file;
      o.System = sys;
      o.Log = log.logger();
      // Without withSteam the Steam hook stays unset, which is how tests get a machine with no
      // game source.
      if (withSteam) o.Steam = [this] { return games; };
      o.Sleep = [this](const base::Context&, base::Duration d) {
        // Only notes the requested wait and reports success, so a test of a delayed action
        // finishes at once.
        slept.push_back(d);
        return base::Error();
      };
      o.Wake = [this](const MAC& m, const std::string& b) {
        woken.emplace_back(detail::FormatMAC(m), b);
        return wakeAnswer;
      };
      o.LocalNet = [] { return NetInfo{"00:1a:2b:3c:4d:5e", "192.168.1.255", "en0"}; };
      remote = Remote::New(std::move(o));
    }
    return *remote;
  }
  // The default sends empty text rather than "{}", which stands for a command that came without
  // arguments.
  base::Result<Result> handle(const std::string& kind, const std::string& args = "") {
    return r().Handle(base::Context::Background(), kind, base::RawJson{args});
  }
};

// The failure of a result, as "code: message"; empty on success.
std::string failure(const base::Result<Result>& res) {
  // Also checks that the error's message equals the Failure's Text(). An error of another type
  // comes back as "not a Failure: ...", which matches no expected string and so shows up in the
  // test output.
  if (res.ok()) return "";
  const Failure* f = res.error().As<Failure>();
  if (f == nullptr) return "not a Failure: " + res.error().message();
  EXPECT_EQ(res.error().message(), f->Text());
  return f->Code + ": " + f->Message;
}

// The volume rows fix the order of checking and rounding: 99.5 becomes 100, 49.5 becomes 50 and
// 0.4 becomes 0, yet 100.2 is refused although it would round to 100. The range is therefore
// applied to the number as sent. Other rows show that unknown keys are ignored, that a numeric
// string is not a number, and that command names are case-sensitive.
TEST(Handle, FailuresAndData) {
  struct Case {
    const char* kind;
    const char* args;
    const char* want;  // failure, or the data as JSON
  } cases[] = {
      {"apps_list", "", R"({"apps":[]})"},
      {"apps_list", "null", R"({"apps":[]})"},
      {"apps_list", "[1]", "bad_args: the command's arguments cannot be read"},
      {"media", R"({"action":"set_volume","level":"50"})",
       "bad_args: the command's arguments cannot be read"},
      {"media", "{not json", "bad_args: the command's arguments cannot be read"},
      {"media", R"({"action":"set_volume","level":100})", R"({"action":"set_volume","level":100})"},
      {"media", R"({"action":"set_volume","level":99.5})",
       R"({"action":"set_volume","level":100})"},
      {"media", R"({"action":"set_volume","level":49.5})", R"({"action":"set_volume","level":50})"},
      {"media", R"({"action":"set_volume","level":0.4})", R"({"action":"set_volume","level":0})"},
      {"media", R"({"action":"set_volume","level":100.2})",
       "bad_args: the volume is a number from 0 to 100"},
      {"media", R"({"action":"set_volume","level":-1})",
       "bad_args: the volume is a number from 0 to 100"},
      {"media", R"({"action":"set_volume"})", "bad_args: the volume is a number from 0 to 100"},
      {"media", R"({"action":"volume_up","other":[1,2]})", R"({"action":"volume_up"})"},
      {"media", R"({"action":"louder"})", "bad_args: unknown media action"},
      {"media", "", "bad_args: unknown media action"},
      {"power", R"({"action":"sleep"})", R"({"action":"sleep"})"},
      {"power", R"({"action":"hibernate"})", "bad_args: unknown power action"},
      {"launch", R"({"id":""})", "unknown_app: that entry is not in this machine's list"},
      {"launch", R"({"id":"app:0000000000000000"})",
       "unknown_app: that entry is not in this machine's list"},
      {"wake", R"({"mac":"00:00:00:00:00:00"})",
       "bad_args: the address of the machine to wake is not a network card address"},
      {"wake", R"({"mac":"00:1A:2B:3C:4D:5E","broadcast":"192.168.1.255"})", R"({"packets":12})"},
      {"remote_session_stop", "", "{}"},
      {"reboot_now", "", "unsupported: this version of Orvel Agent does not know that command"},
      {"APPS_LIST", "", "unsupported: this version of Orvel Agent does not know that command"},
  };
  // One Fixture serves all rows, so no row may leave behind state that changes the answer of a
  // later one.
  Fixture f;
  for (const auto& c : cases) {
    auto res = f.handle(c.kind, c.args);
    std::string got = res.ok() ? base::DumpJson(res->Data) : failure(res);
    EXPECT_EQ(got, c.want) << c.kind << " " << c.args;
  }
}

TEST(Handle, EverythingRefusedWhileOff) {
  // The argument "[1]" would give bad_args for apps_list, and "nonsense" would give unsupported,
  // if the machine were on. Getting remote_disabled for both shows that the switch is consulted
  // before the command name and its arguments.
  for (const char* kind : {"apps_list", "remote_session_stop", "media", "nonsense"}) {
    Fixture f(false);
    EXPECT_EQ(failure(f.handle(kind, "[1]")),
              "remote_disabled: remote control is turned off on this machine");
    EXPECT_TRUE(f.sys->Calls().empty());
  }
  Fixture missing;
  // The constructor wrote an enabled file; removing it before the Remote exists leaves a missing
  // file, which has to count as off.
  std::filesystem::remove(missing.file->Path());
  EXPECT_EQ(failure(missing.handle("apps_list")),
            "remote_disabled: remote control is turned off on this machine");
  Fixture broken;
  // Broken JSON must answer exactly like a switched-off machine, without letting the parse error
  // through.
  broken.write("{");
  EXPECT_EQ(failure(broken.handle("apps_list")),
            "remote_disabled: remote control is turned off on this machine");
}

TEST(Handle, SystemErrorsChooseTheCode) {
  // Carries its own wording but has the sentinel as its cause, so the code must come from the
  // error chain while the message is passed on unchanged.
  auto wrapped = base::Error::WithCause(
      ErrNotAvailable().message() + ": neither Spotify nor Music is running on this Mac",
      ErrNotAvailable());
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {wrapped,
       "unsupported: not available on this system: neither Spotify nor Music is running on "
       "this Mac"},
      {base::Wrap(ErrNotAllowed(), "deeper"),
       "needs_permission: deeper: the system has not allowed Orvel Agent to do that"},
      {base::Errorf("/usr/bin/osascript: exit status 1 (no)"),
       "failed: /usr/bin/osascript: exit status 1 (no)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The fake records the call and then fails it, which is why the Media call is still expected
    // below.
    f.sys->fail["Media"] = c.err;
    EXPECT_EQ(failure(f.handle("media", R"({"action":"play_pause"})")), c.want);
    EXPECT_EQ(f.sys->Calls(), std::vector<std::string>{"Media play_pause"});
  }
}

TEST(Handle, VolumeGoesToTheSystem) {
  Fixture f;
  ASSERT_TRUE(f.handle("media", R"({"action":"set_volume","level":99.5})").ok());
  ASSERT_TRUE(f.handle("media", R"({"action":"volume_up"})").ok());
  // set_volume has its own system call and arrives there already rounded, 99.5 as 100; the other
  // media actions go through Media by name.
  EXPECT_EQ(f.sys->Calls(), (std::vector<std::string>{"SetVolume 100", "Media volume_up"}));
}

// Handle only accepts and logs a power command. The action itself sits in the result's After, so
// the caller can send its report before the machine goes to sleep.
TEST(Handle, PowerRunsOnlyAfterTheReport) {
  Fixture f;
  auto res = f.handle("power", R"({"action":"sleep"})");
  ASSERT_TRUE(res.ok());
  EXPECT_TRUE(f.sys->Calls().empty());
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"remote: sleep asked from Orvel"});
  ASSERT_TRUE(res->After);
  // Set after Handle has returned, so the failure can only come from the call made inside After.
  // By then no reply is left to carry it, and it goes to the log.
  f.sys->fail["Power"] = base::Errorf("pmset: exit status 1");
  res->After();
  // After waits one second through the Sleep hook before it touches the system.
  EXPECT_EQ(f.slept, std::vector<base::Duration>{std::chrono::seconds(1)});
  EXPECT_EQ(f.sys->Calls(), std::vector<std::string>{"Power sleep"});
  EXPECT_EQ(f.log.lines().back(), "remote: sleep failed: pmset: exit status 1");

  Fixture none;
  // Capabilities must be changed before the command is handled; with Power off, even a known
  // action such as lock is refused.
  none.sys->caps.Power = false;
  EXPECT_EQ(failure(none.handle("power", R"({"action":"lock"})")),
            "unsupported: power commands are not available on this system");
  // Only power has an After.
  auto media = none.handle("media", R"({"action":"mute"})");
  // Media still works on the machine without power support, as each capability is judged by
  // itself.
  ASSERT_TRUE(media.ok());
  EXPECT_FALSE(media->After);
}

TEST(Handle, WakeReportsPacketsAndErrors) {
  Fixture f;
  // The dotted address form is accepted and reaches the hook as the same six bytes, while the
  // broadcast text is handed over untouched, spaces included.
  ASSERT_TRUE(f.handle("wake", R"({"mac":"001a.2b3c.4d5e","broadcast":" 10.0.0.255 "})").ok());
  EXPECT_EQ(
      f.woken,
      (std::vector<std::pair<std::string, std::string>>{{"00:1a:2b:3c:4d:5e", " 10.0.0.255 "}}));
  EXPECT_EQ(f.log.lines().back(), "remote: sent 12 wake-up packets for 00:1a:2b:3c:4d:5e");
  f.wakeAnswer = base::Errorf("no magic packet could be sent: network is unreachable");
  // Dashes are accepted too, and the broadcast may be left out. An error without a sentinel gets
  // the code "failed".
  EXPECT_EQ(failure(f.handle("wake", R"({"mac":"00-1a-2b-3c-4d-5e"})")),
            "failed: no magic packet could be sent: network is unreachable");
}

TEST(Handle, LaunchOpensTheListedEntry) {
  Fixture f(true, R"([{"name":" Notes ","path":"/Applications/Notes.app","args":["-x","y"]},
                     {"name":"Doc","path":"/Users/me/a.txt"}])");
  // Built with the trimmed name, although the file says " Notes ". The IDs agree because entries
  // are cleaned before their ID is computed.
  Entry notes{"Notes", "/Applications/Notes.app", {"-x", "y"}};
  auto res = f.handle("launch", fmt::format(R"({{"id":"{}"}})", notes.ID()));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(base::DumpJson(res->Data), fmt::format(R"({{"id":"{}","name":"Notes"}})", notes.ID()));
  // The request carries only an ID; path and arguments come from the local file.
  EXPECT_EQ(f.sys->Calls(), std::vector<std::string>{"Open /Applications/Notes.app -x y"});
  EXPECT_EQ(f.log.lines().back(), "remote: starting Notes");

  f.sys->fail["Open"] = base::Wrap(ErrNotAvailable(), "open");
  EXPECT_EQ(failure(f.handle("launch", fmt::format(R"({{"id":"{}"}})", notes.ID()))),
            "unsupported: open: not available on this system");
  // Moonlight is not in the file. It becomes launchable under the fixed ID "moonlight" once its
  // bundle exists, and the Open failure set above still applies.
  f.sys->existing = {"/Applications/Moonlight.app"};
  EXPECT_EQ(failure(f.handle("launch", R"({"id":"moonlight"})")),
            "unsupported: open: not available on this system");
  EXPECT_EQ(f.sys->Calls().back(), "Open /Applications/Moonlight.app");
}

TEST(Apps, ListOrderDedupAndLimits) {
  // "Same" plus E0 to E98 makes exactly 100 file entries, the most that a file may contribute, so
  // they take indexes 0 to 99.
  std::string apps = R"([{"name":"Same","path":"/a"})";
  for (int i = 0; i < 99; i++) apps += fmt::format(R"(,{{"name":"E{}","path":"/e{}"}})", i, i);
  apps += "]";
  Fixture f(true, apps);
  f.sys->existing = {"/Applications/Moonlight.app"};
  f.withSteam = true;
  // Numbers run against the IDs: i = 349 gives ID 1349 and "aGame 000", i = 348 gives ID 1348 and
  // "AGame 001". Alternating case makes a case-sensitive sort visibly wrong.
  for (int i = 0; i < 350; i++) {
    f.games.push_back({1000 + i, fmt::format("{}Game {:03}", i % 2 ? "a" : "A", 349 - i)});
  }
  f.games.push_back({0, "Zero id"});
  f.games.push_back({7, ""});
  f.games.push_back({8, std::string(100, 'x')});  // sorts last

  auto list = f.r().Apps();
  // 100 file entries, one Moonlight and 299 games reach the limit of 400, so the remaining games
  // are cut after sorting.
  ASSERT_EQ(list.size(), 400u);
  EXPECT_EQ(list[0].Name, "Same");
  EXPECT_EQ(list[1].Name, "E0");
  EXPECT_EQ(list[100].ID, "moonlight");
  EXPECT_EQ(list[100].Kind, "stream");
  // 299 games fit; they come sorted by lower-cased name.
  EXPECT_EQ(list[101].Name, "aGame 000");
  EXPECT_EQ(list[101].ID, "steam:1349");
  EXPECT_EQ(list[101].target, "steam://rungameid/1349");
  EXPECT_EQ(list[102].Name, "AGame 001");
  // Index 399 is the 299th game, number 298, which was made with i = 51 and therefore has the
  // small "a".
  EXPECT_EQ(list[399].Name, "aGame 298");
  for (const auto& a : list) {
    EXPECT_NE(a.Name, "Zero id");
    EXPECT_FALSE(a.Name.empty());
  }

  auto res = f.handle("apps_list");
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->Data["apps"].size(), 400u);
  // Only id, name and kind go out; the launch target stays on this machine.
  EXPECT_EQ(base::DumpJson(res->Data["apps"][100]),
            R"({"id":"moonlight","name":"Moonlight","kind":"stream"})");
}

TEST(Apps, EqualEntriesListedOnce) {
  // The third entry equals the first once name and path are trimmed, so both have the same ID and
  // the earlier position is kept.
  Fixture f(true, R"([{"name":"Same","path":"/a","args":["x"]},{"name":"Other","path":"/b"},
                     {"name":" Same","path":"/a ","args":["x"]}])");
  auto list = f.r().Apps();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, (Entry{"Same", "/a", {"x"}}.ID()));
  EXPECT_EQ(list[1].Name, "Other");
}

TEST(Apps, SteamNamesCutTo80Bytes) {
  Fixture f;
  f.withSteam = true;
  // The negative ID is dropped, which leaves a single game.
  f.games = {{42, std::string(100, 'n')}, {-3, "negative"}};
  auto list = f.r().Apps();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, std::string(80, 'n'));
  EXPECT_EQ(list[0].ID, "steam:42");
  EXPECT_EQ(list[0].Kind, "game");
  EXPECT_TRUE(list[0].args.empty());
}

TEST(Describe, InfoAndNet) {
  Fixture on;
  auto [info, net] = on.r().Describe();
  base::OrderedJson j = info;
  EXPECT_EQ(base::DumpJson(j),
            R"({"enabled":true,"os":"test","input":true,"power":true,"media":true,"launch":true})");
  // The network part is present only while remote control is on; the disabled Fixture below gets
  // none.
  ASSERT_TRUE(net);
  base::OrderedJson nj = *net;
  EXPECT_EQ(base::DumpJson(nj),
            R"({"mac":"00:1a:2b:3c:4d:5e","broadcast":"192.168.1.255","iface":"en0"})");
  // An empty broadcast is left out of the JSON instead of being written as "".
  base::OrderedJson partial = NetInfo{"00:1a:2b:3c:4d:5e", "", "en0"};
  EXPECT_EQ(base::DumpJson(partial), R"({"mac":"00:1a:2b:3c:4d:5e","iface":"en0"})");

  Fixture off(false);
  auto [info2, net2] = off.r().Describe();
  EXPECT_FALSE(info2.Enabled);
  EXPECT_FALSE(net2);
}

}  // namespace
}  // namespace orvel::remote
