#include "remote/system.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "remote/detail.h"
#include "remote/testutil.h"

namespace orvel::remote {
namespace {

using testing::LogLines;

// Is() must find the shared error through two layers of wrapping, and must go by identity: a new
// error with the same text does not match.
TEST(Errors, SharedErrorsSurviveWrapping) {
  EXPECT_EQ(ErrNotAvailable().message(), "not available on this system");
  EXPECT_EQ(ErrNotAllowed().message(), "the system has not allowed Orvel Agent to do that");
  auto wrapped = base::Wrap(base::Wrap(ErrNotAllowed(), "inner"), "outer");
  EXPECT_TRUE(wrapped.Is(ErrNotAllowed()));
  EXPECT_FALSE(wrapped.Is(ErrNotAvailable()));
  EXPECT_FALSE(base::Errorf("not available on this system").Is(ErrNotAvailable()));
}

// A runner that records each command line and answers from a table.
struct Recorder {
  // One entry per run, each argument in its own brackets, so the single argument "x y" cannot be
  // mistaken for two.
  std::vector<std::string> lines;
  std::vector<std::string> runningProcs;
  // The answer for every tool except pgrep; empty means success.
  base::Error fail;
  std::string output;

  base::Runner runner() {
    return [this](const base::Context&, const base::Command& c) {
      std::string line = c.name;
      for (const auto& a : c.args) line += " [" + a + "]";
      lines.push_back(line);
      base::ProcessResult r;
      // pgrep is answered from runningProcs alone, so fail and output do not affect the search for
      // a player. The process name is the last argument, after -x.
      if (c.name == "/usr/bin/pgrep") {
        bool on = std::find(runningProcs.begin(), runningProcs.end(), c.args.back()) !=
                  runningProcs.end();
        // The real pgrep also exits with 1 when nothing matches.
        if (!on) r.err = base::Errorf("exit status 1");
        return r;
      }
      r.err = fail;
      r.output = output;
      return r;
    };
  }
};

// A system whose tools are recorded and whose framework load would fail; the tests that use it
// call no input method.
std::shared_ptr<System> macWith(Recorder& rec) {
  return detail::NewMacSystem({}, rec.runner(), [] {
    return base::Result<detail::coreGraphics>(base::Errorf("no frameworks here"));
  });
}

// Each case compares the whole list of runs, so an extra run or a changed order fails as well. For
// "next" with both players running, Music must not even be looked up.
TEST(MacSystem, CommandLines) {
  const std::string vol = "/usr/bin/osascript [-e] [set volume output volume ";
  struct Case {
    std::function<base::Error(System&)> call;
    // The processes pgrep will find.
    std::vector<std::string> procs;
    std::vector<std::string> want;
  } cases[] = {
      {[](System& s) { return s.Power("lock"); }, {}, {"/usr/bin/pmset [displaysleepnow]"}},
      {[](System& s) { return s.Power("sleep"); }, {}, {"/usr/bin/pmset [sleepnow]"}},
      {[](System& s) { return s.Power("restart"); },
       {},
       {"/usr/bin/osascript [-e] [tell application \"System Events\" to restart]"}},
      {[](System& s) { return s.Power("shutdown"); },
       {},
       {"/usr/bin/osascript [-e] [tell application \"System Events\" to shut down]"}},
      {[](System& s) { return s.Media("volume_up"); },
       {},
       {vol + "(((output volume of (get volume settings)) + 6))]"}},
      {[](System& s) { return s.Media("volume_down"); },
       {},
       {vol + "(((output volume of (get volume settings)) - 6))]"}},
      {[](System& s) { return s.Media("mute"); },
       {},
       {"/usr/bin/osascript [-e] [set volume output muted (not (output muted of (get volume "
        "settings)))]"}},
      {[](System& s) { return s.Media("next"); },
       {"Spotify", "Music"},
       {"/usr/bin/pgrep [-x] [Spotify]",
        "/usr/bin/osascript [-e] [tell application \"Spotify\" to next track]"}},
      {[](System& s) { return s.Media("previous"); },
       {"Music"},
       {"/usr/bin/pgrep [-x] [Spotify]", "/usr/bin/pgrep [-x] [Music]",
        "/usr/bin/osascript [-e] [tell application \"Music\" to previous track]"}},
      {[](System& s) { return s.Media("play_pause"); },
       {"Music"},
       {"/usr/bin/pgrep [-x] [Spotify]", "/usr/bin/pgrep [-x] [Music]",
        "/usr/bin/osascript [-e] [tell application \"Music\" to playpause]"}},
      {[](System& s) { return s.SetVolume(0); }, {}, {vol + "0]"}},
      {[](System& s) { return s.SetVolume(100); }, {}, {vol + "100]"}},
      {[](System& s) { return s.Open("/Applications/Notes.app", {}); },
       {},
       {"/usr/bin/open [-a] [/Applications/Notes.app]"}},
      {[](System& s) {
         // Three rules in one case: the upper-case extension still means a bundle, "-w" lands
         // after --args, and "x y" stays one argument.
         return s.Open("/Applications/Game.APP", {"-w", "x y"});
       },
       {},
       {"/usr/bin/open [-a] [/Applications/Game.APP] [--args] [-w] [x y]"}},
      {[](System& s) { return s.Open("/Users/me/notes.txt", {"-w"}); },
       {},
       {"/usr/bin/open [--] [/Users/me/notes.txt]"}},
      {[](System& s) { return s.Open("steam://rungameid/440", {}); },
       {},
       {"/usr/bin/open [--] [steam://rungameid/440]"}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, so that earlier runs do not show up in its list.
    Recorder rec;
    rec.runningProcs = c.procs;
    auto sys = macWith(rec);
    // An error converts to true when something failed, so false means success.
    EXPECT_FALSE(c.call(*sys));
    EXPECT_EQ(rec.lines, c.want);
  }
}

TEST(MacSystem, Failures) {
  Recorder rec;
  auto sys = macWith(rec);
  // Unknown actions return the shared error itself, hence the plain comparison; the missing player
  // below adds detail and needs Is().
  EXPECT_EQ(sys->Power("hibernate"), ErrNotAvailable());
  EXPECT_EQ(sys->Media("louder"), ErrNotAvailable());
  auto none = sys->Media("play_pause");
  EXPECT_TRUE(none.Is(ErrNotAvailable()));
  EXPECT_EQ(none.message(),
            "not available on this system: neither Spotify nor Music is running on this Mac");
  EXPECT_EQ(rec.lines.size(), 2u);  // only the two pgrep runs

  // Set only now, since it makes every later tool run except pgrep fail.
  rec.fail = base::Errorf("exit status 1");
  // The blanks and line breaks around the output must be gone from the message.
  rec.output = "\n  execution error: not allowed (-1743)\n";
  auto err = sys->SetVolume(5);
  EXPECT_EQ(err.message(),
            "/usr/bin/osascript: exit status 1 (execution error: not allowed (-1743))");

  auto caps = sys->Caps();
  base::OrderedJson j = caps;
  // Comparing the text rather than the values pins the order of the keys too.
  EXPECT_EQ(base::DumpJson(j),
            R"({"os":"darwin","input":true,"power":true,"media":true,"launch":true})");
  EXPECT_TRUE(sys->Exists("/"));
  EXPECT_FALSE(sys->Exists("/no/such/path/here"));
}

// ---- CoreGraphics through a fake table

struct FakeCG {
  std::vector<std::string> events;  // what was posted
  int live = 0;                     // created minus released
  // The pointer position reported to the code. Posting a move does not change it, so every move in
  // a test starts from 10,10.
  double x = 10, y = 10;
  bool trusted = true;
  // Makes the location and mouse functions return null; the scroll and keyboard fakes ignore it.
  bool makeNothing = false;
  int loads = 0;
};
// The fakes use it without a null check, so they may run only between SetUp and TearDown.
FakeCG* cgState = nullptr;

// Stands in for a system event. The text starts with how the event was made and grows with each
// property set on it.
struct fakeEvent {
  std::string what;
};

detail::coreGraphics fakeTable() {
  detail::coreGraphics t;
  t.eventCreate = [](void*) -> void* {
    if (cgState->makeNothing) return nullptr;
    cgState->live++;
    return new fakeEvent{"location"};
  };
  // The event passed in is ignored; the position comes straight from the state.
  t.eventGetLocation = [](void*) { return detail::cgPoint{cgState->x, cgState->y}; };
  t.createMouseEvent = [](void*, std::uint32_t type, detail::cgPoint p,
                          std::uint32_t button) -> void* {
    if (cgState->makeNothing) return nullptr;
    cgState->live++;
    return new fakeEvent{fmt::format("mouse type={} at={},{} button={}", type, p.X, p.Y, button)};
  };
  t.createScrollEvent = [](void*, std::uint32_t units, std::uint32_t wheels, std::int32_t w1,
                           std::int32_t w2, std::int32_t w3) -> void* {
    cgState->live++;
    return new fakeEvent{
        fmt::format("scroll units={} wheels={} {} {} {}", units, wheels, w1, w2, w3)};
  };
  t.createKeyboardEvent = [](void*, std::uint16_t key, bool down) -> void* {
    cgState->live++;
    return new fakeEvent{fmt::format("key {} {}", key, down ? "down" : "up")};
  };
  // Adds the count and each unit as four hex digits: "ab" becomes " text[2] 0061 0062".
  t.setUnicodeString = [](void* e, unsigned long n, const std::uint16_t* u) {
    std::string s = fmt::format(" text[{}]", n);
    for (unsigned long i = 0; i < n; i++) s += fmt::format(" {:04x}", u[i]);
    static_cast<fakeEvent*>(e)->what += s;
  };
  t.setIntegerField = [](void* e, std::uint32_t f, std::int64_t v) {
    static_cast<fakeEvent*>(e)->what += fmt::format(" field{}={}", f, v);
  };
  // Copies the text at this moment, so a property set after posting would be absent from the list.
  // The event still has to be released.
  t.post = [](std::uint32_t tap, void* e) {
    cgState->events.push_back(fmt::format("tap{} {}", tap, static_cast<fakeEvent*>(e)->what));
  };
  t.release = [](const void* e) {
    cgState->live--;
    delete static_cast<const fakeEvent*>(e);
  };
  t.trusted = []() -> unsigned char { return cgState->trusted; };
  return t;
}

struct CG : ::testing::Test {
  FakeCG state;
  LogLines log;
  std::shared_ptr<System> sys;
  base::Time clock = base::Time(std::chrono::hours(24 * 365 * 50));
  void SetUp() override {
    cgState = &state;
    sys = detail::NewMacSystem(
        log.logger(), Recorder().runner(),
        [] {
          cgState->loads++;
          return base::Result<detail::coreGraphics>(fakeTable());
        },
        [this] { return clock; });
  }
  void TearDown() override {
    EXPECT_EQ(state.live, 0) << "every event is released";
    cgState = nullptr;
  }
};

// From 10,10 a move by -50,5 would give -40,15, and the negative side is held at 0. Scrolling
// sends a third of the distance, cut toward zero, with the sign of dx turned: -7,7 gives 2 and 2.
// The rest is not carried over: the 2 lost in the first scroll does not lift the next 7 to 3.
TEST_F(CG, MouseAndScroll) {
  ASSERT_FALSE(sys->MouseMove(-50, 5));
  ASSERT_FALSE(sys->MouseButton("r", true));
  ASSERT_FALSE(sys->MouseButton("m", false));
  ASSERT_FALSE(sys->Scroll(0, 2));
  ASSERT_FALSE(sys->Scroll(-7, 7));
  ASSERT_FALSE(sys->Scroll(4800, -4800));
  EXPECT_EQ(state.events, (std::vector<std::string>{
                              "tap0 mouse type=5 at=0,15 button=0",
                              "tap0 mouse type=3 at=10,10 button=1 field1=1",
                              "tap0 mouse type=26 at=10,10 button=2 field1=1",
                              "tap0 scroll units=0 wheels=2 0 0 0",
                              "tap0 scroll units=0 wheels=2 2 2 0",
                              "tap0 scroll units=0 wheels=2 -1600 -1600 0",
                          }));
  // Unknown names give the shared error itself, with no detail added.
  EXPECT_EQ(sys->MouseButton("x", true), ErrNotAvailable());
  EXPECT_EQ(sys->Key("f13"), ErrNotAvailable());
  EXPECT_EQ(state.loads, 1);

  // Left to the end, since from here on no mouse event can be made. A null event must become an
  // error and not be posted.
  state.makeNothing = true;
  EXPECT_EQ(sys->MouseMove(1, 1).message(), "macOS made no event");
}

TEST_F(CG, DragsAndClickCounts) {
  using std::chrono::milliseconds;
  auto press = [&](const char* b) {
    ASSERT_FALSE(sys->MouseButton(b, true));
    ASSERT_FALSE(sys->MouseButton(b, false));
  };
  struct {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> want;
  } cases[] = {
      {"press, move and release left drags with the movement in the delta fields",
       [&] {
         ASSERT_FALSE(sys->MouseButton("l", true));
         ASSERT_FALSE(sys->MouseMove(5, -3));
         ASSERT_FALSE(sys->MouseButton("l", false));
         ASSERT_FALSE(sys->MouseMove(1, 1));  // released: a plain move again
       },
       {"tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=6 at=15,7 button=0 field4=5 field5=-3",
        "tap0 mouse type=2 at=10,10 button=0 field1=1", "tap0 mouse type=5 at=11,11 button=0"}},
      {"the same with the right button",
       [&] {
         ASSERT_FALSE(sys->MouseButton("r", true));
         ASSERT_FALSE(sys->MouseMove(-20, 2));
         ASSERT_FALSE(sys->MouseButton("r", false));
       },
       {"tap0 mouse type=3 at=10,10 button=1 field1=1",
        "tap0 mouse type=7 at=0,12 button=1 field4=-20 field5=2",
        "tap0 mouse type=4 at=10,10 button=1 field1=1"}},
      {"the middle button drags as the other type",
       [&] {
         ASSERT_FALSE(sys->MouseButton("m", true));
         ASSERT_FALSE(sys->MouseMove(1, 0));
         ASSERT_FALSE(sys->MouseButton("m", false));
       },
       {"tap0 mouse type=25 at=10,10 button=2 field1=1",
        "tap0 mouse type=27 at=11,10 button=2 field4=1 field5=0",
        "tap0 mouse type=26 at=10,10 button=2 field1=1"}},
      {"three taps 0.2 s apart: a double, then a triple click",
       [&] {
         press("l");
         clock += milliseconds(200);
         press("l");
         clock += milliseconds(200);
         press("l");
       },
       {"tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=2 at=10,10 button=0 field1=1",
        "tap0 mouse type=1 at=10,10 button=0 field1=2",
        "tap0 mouse type=2 at=10,10 button=0 field1=2",
        "tap0 mouse type=1 at=10,10 button=0 field1=3",
        "tap0 mouse type=2 at=10,10 button=0 field1=3"}},
      {"two taps 1 s apart are two single clicks",
       [&] {
         press("l");
         clock += milliseconds(1000);
         press("l");
       },
       {"tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=2 at=10,10 button=0 field1=1",
        "tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=2 at=10,10 button=0 field1=1"}},
      {"a tap right after a drag is a single click",
       [&] {
         ASSERT_FALSE(sys->MouseButton("l", true));
         ASSERT_FALSE(sys->MouseMove(2, 0));
         ASSERT_FALSE(sys->MouseButton("l", false));
         clock += milliseconds(100);
         press("l");
       },
       {"tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=6 at=12,10 button=0 field4=2 field5=0",
        "tap0 mouse type=2 at=10,10 button=0 field1=1",
        "tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=2 at=10,10 button=0 field1=1"}},
      {"a quick tap of the other button, or far away, starts again",
       [&] {
         press("l");
         clock += milliseconds(100);
         press("r");
         clock += milliseconds(100);
         state.x = 40;
         press("r");
       },
       {"tap0 mouse type=1 at=10,10 button=0 field1=1",
        "tap0 mouse type=2 at=10,10 button=0 field1=1",
        "tap0 mouse type=3 at=10,10 button=1 field1=1",
        "tap0 mouse type=4 at=10,10 button=1 field1=1",
        "tap0 mouse type=3 at=40,10 button=1 field1=1",
        "tap0 mouse type=4 at=40,10 button=1 field1=1"}},
  };
  for (auto& c : cases) {
    SetUp();  // a fresh system: no click to continue, nothing held
    clock += std::chrono::hours(1);
    c.act();
    EXPECT_EQ(state.events, c.want) << c.what;
    state = FakeCG{};
  }
}

TEST_F(CG, KeysAndText) {
  ASSERT_FALSE(sys->Key("pagedown"));
  EXPECT_EQ(state.events, (std::vector<std::string>{"tap0 key 121 down", "tap0 key 121 up"}));

  state.events.clear();
  // 45 characters split into 20, 20 and 5. Each piece is one key down and one key up, hence six
  // events, and index 4 is the down of the last piece.
  ASSERT_FALSE(sys->TypeText(std::string(45, 'a')));
  ASSERT_EQ(state.events.size(), 6u);
  EXPECT_EQ(state.events[0].substr(0, 30), "tap0 key 0 down text[20] 0061 ");
  EXPECT_EQ(state.events[1].substr(0, 28), "tap0 key 0 up text[20] 0061 ");
  EXPECT_EQ(state.events[4].substr(0, 23), "tap0 key 0 down text[5]");

  state.events.clear();
  // "\r\n" and "\n" each become one press of key 36, while a lone "\r" stays in the text as 000d.
  // The empty line after the last break types nothing.
  ASSERT_FALSE(sys->TypeText("ab\r\ncd\rx\n"));
  EXPECT_EQ(
      state.events,
      (std::vector<std::string>{
          "tap0 key 0 down text[2] 0061 0062", "tap0 key 0 up text[2] 0061 0062",
          "tap0 key 36 down", "tap0 key 36 up", "tap0 key 0 down text[4] 0063 0064 000d 0078",
          "tap0 key 0 up text[4] 0063 0064 000d 0078", "tap0 key 36 down", "tap0 key 36 up"}));
}

// The result is a list of lines, each a list of chunks of at most 20 UTF-16 units. Here 19 + 2
// would be 21, so the first chunk stops at 19 and the emoji opens the next.
TEST(TextChunks, NeverSplitASurrogatePair) {
  // 19 ASCII units then an emoji: the emoji would straddle the 20-unit boundary.
  auto lines = detail::textChunks(std::string(19, 'a') + "😀b");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0].size(), 19u);
  EXPECT_EQ(lines[0][1], (std::vector<std::uint16_t>{0xD83D, 0xDE00, 'b'}));

  std::string emoji;
  for (int i = 0; i < 15; i++) emoji += "😀";
  lines = detail::textChunks(emoji);  // 30 units: 20 then 10, pairs whole
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0].size(), 20u);
  EXPECT_EQ(lines[0][1].size(), 10u);

  // One break parts two empty lines; an empty line has no chunks at all.
  lines = detail::textChunks("\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].empty());
  EXPECT_TRUE(lines[1].empty());
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD.
  EXPECT_EQ(detail::textChunks("a\xff")[0][0], (std::vector<std::uint16_t>{'a', 0xFFFD}));
}

TEST_F(CG, PermissionAskedEveryTime) {
  state.trusted = false;
  // All five calls run before the loop body starts, so each one is refused on its own check.
  for (auto err : {sys->MouseMove(1, 1), sys->MouseButton("l", true), sys->Scroll(1, 1),
                   sys->Key("tab"), sys->TypeText("x")}) {
    EXPECT_TRUE(err.Is(ErrNotAllowed()));
    EXPECT_EQ(err.message(),
              "the system has not allowed Orvel Agent to do that: add OrvelAgent under System "
              "Settings, Privacy & Security, Accessibility");
  }
  EXPECT_TRUE(state.events.empty());
  // The grant works at once on the same object: a refusal is not remembered, while the loaded
  // table is.
  state.trusted = true;
  EXPECT_FALSE(sys->MouseMove(1, 1));
  EXPECT_EQ(state.loads, 1);
}

// A failed load is final for the object: three key presses call the loader once and log one line,
// yet each returns the full reason, still matched by Is().
TEST(CGLoad, FailureIsKeptAndLoggedOnce) {
  LogLines log;
  int loads = 0;
  auto sys = detail::NewMacSystem(log.logger(), Recorder().runner(), [&loads] {
    loads++;
    return base::Result<detail::coreGraphics>(
        base::Errorf("CoreGraphics could not be loaded: symbol CGEventPost not found"));
  });
  for (int i = 0; i < 3; i++) {
    auto err = sys->Key("tab");
    EXPECT_TRUE(err.Is(ErrNotAvailable()));
    EXPECT_EQ(err.message(),
              "not available on this system: CoreGraphics could not be loaded: "
              "symbol CGEventPost not found");
  }
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "remote: CoreGraphics could not be loaded: symbol CGEventPost not found"});
}

}  // namespace
}  // namespace orvel::remote
