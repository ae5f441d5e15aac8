#include "app/app_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orvel::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This path lies under the scripted home's Applications folder (MacEnv gives /Users/me,
// ApplicationsDir adds /Applications), so with it the plan offers no move. Changing one of these
// values without the others changes the expected plans.
constexpr const char* kSelf = "/Users/me/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent";
constexpr const char* kBundle = "/Users/me/Applications/Orvel Agent.app";
// The plan for a program in the owner's Applications folder, opened by hand, with no login service
// installed and no link yet. The text is compared whole against the first log line, so field names
// and order count.
constexpr const char* kPlan =
    "{StopOther:false LockWait:3s WriteLaunchAgent:true LoadLaunchAgent:true LinkNow:true "
    "OfferMove:false}";

// The version "1.0" comes back in the tests: it is part of the request sent to a running copy, and
// a request carrying it together with the same program path counts as the same copy.
const Settings kSettings{"http://127.0.0.1:1", "key", "http://127.0.0.1:2", "1.0"};

base::Error failed(const std::string& text) { return base::Error::New(text); }

// The system as app mode sees it: scripted answers, and a record of what was asked, in order.
// Wait is the clock: it lets time pass at once and keeps the durations; only the wait for the
// agent's end waits for that event (unless the agent is told to ignore cancellation).
struct World {
  // Not recursive, and call() takes it. A seam that needs both must finish call() before it locks,
  // as LockWait does, or it deadlocks.
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::vector<std::string> log;    // guarded by mu; messages without their stamp

  base::Error sessionErr, envErr, warnErr, listenErr, installErr;
  bool linked = false, appInstalled = false, agentInstalled = false;
  std::deque<base::Result<bool>> locks;  // LockWait's answers; true once they run out
  base::Result<appmodel::Reply> askReply = appmodel::Reply(appmodel::ReplyOK);
  base::Result<std::string> moved = std::string("/Applications/Orvel Agent.app");
  base::Error openErr;
  std::optional<FileFacts> facts = FileFacts{100, 1};

  appmodel::Handler handler;          // what Listen was given
  std::function<void(int)> onSignal;  // what WatchSignals was given
  bool agentIgnoresCancel = false;
  base::Error agentErr;
  base::Signal agentRelease;
  bool agentEndsAtOnce = false;
  // The call of the start ("stop service", "lock wait 3s", "ask", "lock wait 10s") during which a
  // SIGTERM comes; that call then waits for its context to end.
  std::string signalDuring;
  base::Context envCtx = base::Context::Background();  // what MacEnv was given
  // The interface: gets the options, returns Run's error.
  std::function<base::Error(const menubar::Options&)> ui = [](const menubar::Options&) {
    return failed("no AppKit");
  };

  void call(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy made under the lock, so a test can search it while the agent's thread is still
  // adding calls.
  std::vector<std::string> callsNow() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::vector<std::string> logNow() {
    std::lock_guard<std::mutex> g(mu);
    return log;
  }
  // Matches a whole line, not a part of it, so the wording and punctuation of the message are
  // checked too.
  bool logged(const std::string& line) {
    auto l = logNow();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  int count(const std::string& c) {
    auto cs = callsNow();
    return static_cast<int>(std::count(cs.begin(), cs.end(), c));
  }

  // At the call named by signalDuring: a SIGTERM now, then a wait for ctx (as the real call
  // would wait for the lock or the answer). True when the wait ended with ctx.
  bool signalAndWait(const std::string& at, const base::Context& ctx) {
    if (at != signalDuring) return false;
    onSignal(SIGTERM);
    bool ended = ctx.wait_for(std::chrono::seconds(30));
    call(ended ? "ended by the signal" : "not ended by the signal");
    return ended;
  }

  AppSeams seams() {
    AppSeams s;
    s.Warn = [this](const std::string& title, const std::string& msg) {
      call("warn " + title + ": " + msg);
      return warnErr;
    };
    s.Stderr = [this](const std::string& line) { call("stderr " + line); };
    s.StartSession = [this](StatusFunc) -> base::Result<Session> {
      call("session");
      if (sessionErr) return sessionErr;
      Session sess;
      sess.dir = "/state";
      sess.log = base::Logger::ToFunction([this](std::string_view line) {
        std::string m(line.substr(20));  // the stamp and its blank
        if (!m.empty() && m.back() == '\n') m.pop_back();
        std::lock_guard<std::mutex> g(mu);
        log.push_back(m);
      });
      sess.close = [this] { call("close session"); };
      return sess;
    };
    s.MacEnv = [this](const base::Context& ctx) -> base::Result<service::Env> {
      envCtx = ctx;
      if (envErr) return envErr;
      service::Env e;
      e.Home = "/Users/me";
      e.Dir = "/state";
      return e;
    };
    s.Linked = [this](const std::string&) { return linked; };
    s.AppInstalled = [this](const service::Env&, const std::string&) { return appInstalled; };
    s.AgentInstalled = [this](const service::Env&) { return agentInstalled; };
    s.AutostartOff = [](const service::Env&) { return false; };
    s.StopService = [this](const service::Env&) {
      call("stop service");
      signalAndWait("stop service", envCtx);
    };
    s.InstallApp = [this](const service::Env&, const std::string& exe, bool load) {
      call(fmt::format("install app {} load {}", exe, load));
      return installErr;
    };
    s.RemoveAutostart = [this](const service::Env&, bool stop) {
      call(fmt::format("remove autostart stop {}", stop));
      return base::Error();
    };
    s.Uninstall = [this](const service::Env&) {
      call("uninstall");
      return base::Error();
    };
    s.UninstallSelf = [this](const service::Env&) {
      call("uninstall self");
      return base::Error();
    };
    s.LockWait = [this](const base::Context& ctx, const std::string&,
                        base::Duration wait) -> base::Result<bool> {
      call("lock wait " + base::FormatDuration(wait));
      if (signalAndWait("lock wait " + base::FormatDuration(wait), ctx)) return ctx.err();
      std::lock_guard<std::mutex> g(mu);
      if (locks.empty()) return true;
      auto r = locks.front();
      locks.pop_front();
      return r;
    };
    s.ReleaseLock = [this] { call("release lock"); };
    s.Ask = [this](const base::Context& ctx, const std::string&, const appmodel::Request& r,
                   base::Duration timeout) -> base::Result<appmodel::Reply> {
      call(fmt::format("ask {} {} {}", r.line().substr(0, r.line().size() - 1),
                       base::FormatDuration(timeout), r.Quit));
      if (signalAndWait("ask", ctx)) return ctx.err();
      return askReply;
    };
    s.Listen = [this](const std::string&, appmodel::Handler h,
                      appmodel::LogFunc) -> base::Result<StopFunc> {
      call("listen");
      if (listenErr) return listenErr;
      handler = std::move(h);
      return StopFunc([this] { call("close listener"); });
    };
    s.WatchSignals = [this](std::function<void(int)> on) {
      onSignal = std::move(on);
      return StopFunc([this] { call("stop signals"); });
    };
    s.RunAgent = [this](const base::Context& ctx, bool linkNow) -> base::Error {
      call(fmt::format("agent runs, link now {}", linkNow));
      if (agentEndsAtOnce) return agentErr;
      if (agentIgnoresCancel) {
        (void)agentRelease.wait(base::Context::Background());
      } else {
        ctx.wait();
      }
      return agentErr;
    };
    s.Icon = []() -> base::Result<std::string> { return std::string("PNG"); };
    s.MacName = [] { return std::string(); };
    s.RunUI = [this](const menubar::Options& o) { return ui(o); };
    s.ShowUI = [this] { call("show"); };
    s.OpenURL = [](const std::string&) { return base::Error(); };
    s.ApplicationsDir = [](const std::string& home) { return home + "/Applications"; };
    s.MoveBundle = [this](const std::string& bundle, const std::string& folder) {
      call("move " + bundle + " to " + folder);
      return moved;
    };
    s.RunTool = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string c = "run " + program;
      for (const auto& a : args) c += " " + a;
      call(c);
      return service::RunOutput{openErr ? "it failed" : "", openErr};
    };
    s.Facts = [this](const std::string&) {
      std::lock_guard<std::mutex> g(mu);
      return facts;
    };
    s.Wait = [this](const base::Event& e, base::Duration d) {
      call("wait " + base::FormatDuration(d));
      // The wait for the agent's end is cut short by that end, which comes soon after the
      // cancel; every other wait lets its time pass at once.
      if (d == std::chrono::seconds(2) && !agentIgnoresCancel) {
        return e.Wait(base::Context::Background(), std::chrono::seconds(30));
      }
      return e.Notified();
    };
    s.Exit = [this](int status) {
      call(fmt::format("exit {}", status));
      agentRelease.notify();  // the process ends, and with it an agent that would not
    };
    return s;
  }
};

int runWith(World& w, bool atLogin = false, const std::string& self = kSelf,
            const std::string& bundle = kBundle, Settings settings = kSettings) {
  // The App is destroyed before this function returns, and that joins its threads. The lists are
  // then complete, and calls made by the destructor can be checked too.
  App app(self, bundle, atLogin, settings, w.seams());
  return app.run();
}

// The shutdown's steps, in order, as the world saw them (the agent's thread may start late).
std::vector<std::string> shutdownCalls(World& w) {
  auto cs = w.callsNow();
  std::vector<std::string> out;
  // Starts at the first "close listener"; if the shutdown never ran, the search gives end() and
  // the result is empty. Records of the agent's start are skipped because they come from another
  // thread and could fall between any two steps.
  for (auto it = std::find(cs.begin(), cs.end(), "close listener"); it < cs.end(); ++it) {
    if (it->rfind("agent runs", 0) != 0) out.push_back(*it);
  }
  return out;
}

TEST(AppMode, MissingSettingsShowTheAlertOrWriteToStandardError) {
  struct Case {
    bool atLogin;
    bool alertFails;
    int status;
  } cases[] = {{false, false, 1}, {false, true, 1}, {true, true, 0}};
  for (const Case& c : cases) {
    World w;
    if (c.alertFails) w.warnErr = failed("no AppKit");
    Settings s = kSettings;
    s.AnonKey = " ";
    EXPECT_EQ(runWith(w, c.atLogin, kSelf, kBundle, s), c.status);
    std::string msg = SettingsMessage({"anon key"});
    std::vector<std::string> want = {"warn Orvel Agent ne peut pas d\xC3\xA9marrer: " + msg};
    if (c.alertFails) want.push_back("stderr " + msg);
    want.push_back("stop signals");  // watched from the start
    EXPECT_EQ(w.callsNow(), want);   // no session, nothing else
  }
}

TEST(AppMode, ASessionOrEnvironmentThatFailsEndsTheStart) {
  World w;
  w.sessionErr = failed("creating /state: denied");
  w.warnErr = failed("no AppKit");
  EXPECT_EQ(runWith(w), 1);
  EXPECT_THAT(
      w.callsNow(),
      ElementsAre("session",
                  "warn Orvel Agent ne peut pas d\xC3\xA9marrer: creating /state: denied",
                  "stderr Orvel Agent cannot start: creating /state: denied", "stop signals"));

  World e;
  e.envErr = failed("no home folder");
  EXPECT_EQ(runWith(e, true), 0);
  EXPECT_THAT(e.logNow(), ElementsAre("app: no home folder"));
  EXPECT_THAT(e.callsNow(), ElementsAre("session", "close session", "stop signals"));
}

TEST(AppMode, TheStartPlanComesFromThePlaceAndTheLoginService) {
  struct Case {
    std::string self, bundle;
    bool atLogin, agentInstalled, appInstalled, linked;
    std::string plan;
    std::vector<std::string> calls;  // up to the lock
  } cases[] = {
      {.self = kSelf, .bundle = kBundle, .plan = kPlan, .calls = {"session", "lock wait 3s"}},
      {.self = "/private/var/folders/x/AppTranslocation/1/d/Orvel Agent.app/Contents/MacOS/"
               "OrvelAgent",
       .bundle = "/private/var/folders/x/AppTranslocation/1/d/Orvel Agent.app",
       .agentInstalled = true,
       .linked = true,
       .plan = "{StopOther:false LockWait:3s WriteLaunchAgent:false LoadLaunchAgent:false "
               "LinkNow:false OfferMove:true}",
       .calls = {"session", "lock wait 3s"}},
      {.self = "/Users/me/Downloads/Orvel Agent.app/Contents/MacOS/OrvelAgent",
       .bundle = "/Users/me/Downloads/Orvel Agent.app",
       .agentInstalled = true,
       .linked = true,
       .plan = "{StopOther:true LockWait:10s WriteLaunchAgent:true LoadLaunchAgent:true "
               "LinkNow:false OfferMove:true}",
       .calls = {"session", "stop service", "lock wait 10s"}},
      {.self = kSelf,
       .bundle = kBundle,
       .atLogin = true,
       .agentInstalled = true,
       .appInstalled = true,
       .linked = true,
       .plan = "{StopOther:false LockWait:5s WriteLaunchAgent:false LoadLaunchAgent:false "
               "LinkNow:false OfferMove:false}",
       .calls = {"session", "lock wait 5s"}},
  };
  for (const Case& c : cases) {
    World w;
    w.agentInstalled = c.agentInstalled;
    w.appInstalled = c.appInstalled;
    w.linked = c.linked;
    w.locks = {false};
    w.askReply = appmodel::Reply(appmodel::ReplyOK);
    EXPECT_EQ(runWith(w, c.atLogin, c.self, c.bundle), 0);
    auto log = w.logNow();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], fmt::format("app: {}, {}; plan {}", c.bundle,
                                  c.atLogin ? "started by launchd at login" : "opened by the owner",
                                  c.plan));
    auto calls = w.callsNow();
    calls.resize(c.calls.size());
    EXPECT_EQ(calls, c.calls) << c.self;
    EXPECT_EQ(c.plan.find("StopOther:true") != std::string::npos,
              w.logged("app: the LaunchAgent runs another program; stopping it to take over"));
  }
}

TEST(AppMode, OneCopyAtATimeLeavesOrHandsOver) {
  struct Case {
    std::string name;
    bool atLogin;
    std::deque<base::Result<bool>> locks;
    base::Result<appmodel::Reply> reply;
    std::string line;  // the last log line before leaving or going on
    bool stays;
  } cases[] = {
      {"lock fails",
       false,
       {failed("locking /state/agent.lock: denied")},
       appmodel::Reply("ok"),
       "app: locking /state/agent.lock: denied; carrying on",
       true},
      {"at login",
       true,
       {false},
       appmodel::Reply("ok"),
       "app: another copy is already running; this one leaves",
       false},
      {"no answer",
       false,
       {false},
       failed("connecting: refused"),
       "app: another copy holds the lock and does not answer (connecting: refused); this one "
       "leaves",
       false},
      {"ok",
       false,
       {false},
       appmodel::Reply("ok"),
       "app: another copy is running; asked it to show itself",
       false},
      {"bye, then the lock",
       false,
       {false, true},
       appmodel::Reply("bye"),
       "app: the running copy steps aside for this one",
       true},
      {"bye, still held",
       false,
       {false, false},
       appmodel::Reply("bye"),
       "app: the other copy did not go; this one leaves",
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.locks = c.locks;
    w.askReply = c.reply;
    w.ui = [](const menubar::Options& o) {
      o.Quit();
      return failed("no AppKit");
    };
    EXPECT_EQ(runWith(w, c.atLogin), 0);
    EXPECT_TRUE(w.logged(c.line));
    EXPECT_EQ(w.count("listen"), c.stays ? 1 : 0);
    EXPECT_EQ(w.count("close session"), 1);
    int asked = w.count("ask show 1.0\t" + std::string(kSelf) + " 3s false");
    EXPECT_EQ(asked, (c.atLogin || c.name == "lock fails") ? 0 : 1);
    if (c.name.rfind("bye", 0) == 0) {
      EXPECT_EQ(w.count("lock wait 10s"), 1);
    }
  }
}

TEST(AppMode, QuitShutsDownOnceInOrderAndExitsWithZero) {
  World w;
  w.agentErr = failed("context canceled");
  w.ui = [](const menubar::Options& o) {
    o.Quit();
    o.Quit();  // the once-only way out
    return failed("no AppKit");
  };
  EXPECT_EQ(runWith(w), 0);
  EXPECT_THAT(shutdownCalls(w), ElementsAre("close listener", "release lock", "wait 2s",
                                            "stop signals", "close session", "exit 0"));
  auto log = w.logNow();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Orvel Agent stopping"), 1);
  EXPECT_TRUE(w.logged("menu bar: no icon (no AppKit); running in the background without one"));
  // The agent was cancelled and its end logged before the session closed.
  EXPECT_TRUE(w.logged("stopped: context canceled"));
  EXPECT_EQ(w.count("agent runs, link now true"), 1);
  EXPECT_EQ(w.count("install app " + std::string(kSelf) + " load true"), 1);
  EXPECT_TRUE(w.logged("app: the LaunchAgent now starts " + std::string(kSelf) + " at login"));
}

TEST(AppMode, ASignalQuits) {
  World w;
  w.ui = [&w](const menubar::Options&) {
    w.onSignal(SIGTERM);
    w.onSignal(SIGINT);
    return failed("no AppKit");
  };
  EXPECT_EQ(runWith(w), 0);
  EXPECT_EQ(w.count("exit 0"), 1);
  auto log = w.logNow();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Orvel Agent stopping"), 1);
}

TEST(AppMode, ASignalDuringAWaitOfTheStartEndsItAndTheAppLeavesAsOnQuit) {
  constexpr const char* kDownloads = "/Users/me/Downloads/Orvel Agent.app";
  struct Case {
    std::string name, during;
    bool atLogin;
    std::string bundle;
    bool installed;  // the login service (and at login the app): the plan's facts
    std::deque<base::Result<bool>> locks;
  } cases[] = {
      {"owner-opened, the lock", "lock wait 3s", false, kBundle, false, {}},
      {"at login, the lock", "lock wait 5s", true, kBundle, true, {}},
      {"stopping another program", "stop service", false, kDownloads, true, {}},
      {"asking the running copy", "ask", false, kBundle, false, {false}},
      {"the hand-over", "lock wait 10s", false, kBundle, false, {false}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.agentInstalled = w.linked = c.installed;
    w.appInstalled = c.installed && c.atLogin;
    w.locks = c.locks;
    w.askReply = appmodel::Reply(appmodel::ReplyBye);
    w.signalDuring = c.during;
    w.ui = [](const menubar::Options& o) {
      o.Quit();  // only reached when the signal missed its wait: the test fails, not hangs
      return failed("no AppKit");
    };
    std::string self = c.bundle + "/Contents/MacOS/OrvelAgent";
    EXPECT_EQ(runWith(w, c.atLogin, self, c.bundle), 0);
    EXPECT_EQ(w.count("ended by the signal"), 1);
    auto log = w.logNow();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Orvel Agent stopping"), 1);
    // Nothing of the start after the wait: no listener, no agent, no login service set up.
    EXPECT_EQ(w.count("listen"), 0);
    EXPECT_EQ(w.count("agent runs, link now true") + w.count("agent runs, link now false"), 0);
    EXPECT_EQ(w.count("release lock"), 1);
    EXPECT_EQ(w.count("close session"), 1);
    for (const auto& line : log) EXPECT_EQ(line.find("carrying on"), std::string::npos) << line;
  }
}

TEST(AppMode, AnAgentThatDoesNotEndIsWaitedForTwoSecondsOnly) {
  World w;
  w.agentIgnoresCancel = true;
  {
    App app(kSelf, kBundle, false, kSettings, w.seams());
    w.ui = [](const menubar::Options& o) {
      o.Quit();
      return failed("no AppKit");
    };
    EXPECT_EQ(app.run(), 0);
    EXPECT_THAT(shutdownCalls(w), ElementsAre("close listener", "release lock", "wait 2s",
                                              "stop signals", "close session", "exit 0"));
    w.agentRelease.notify();  // so that the App can join it
  }
  EXPECT_TRUE(w.logged("Orvel Agent stopping"));
}

TEST(AppMode, StepAsideQuitsAfterTheReplyAndShowOnlyWhileTheMenuRuns) {
  World w;
  appmodel::Reply same, quit, other;
  w.ui = [&](const menubar::Options&) {
    same = w.handler(appmodel::Request{false, "1.0",
                                       "/Users/me//Applications/Orvel Agent.app/"
                                       "Contents/MacOS/./OrvelAgent"});
    quit = w.handler(appmodel::Request{true, "", ""});
    other = w.handler(appmodel::Request{false, "2.0 \"rc\"\n", "/x"});
    return failed("no AppKit");
  };
  EXPECT_EQ(runWith(w), 0);
  EXPECT_EQ(same, "ok");
  EXPECT_EQ(quit, "bye");
  EXPECT_EQ(other, "bye");
  EXPECT_EQ(w.count("show"), 1);
  EXPECT_TRUE(w.logged("app: asked to step aside (quit true, version \"\", program )"));
  // The version quoted once: its own quotes and line break escaped a single time.
  EXPECT_TRUE(
      w.logged("app: asked to step aside (quit false, version \"2.0 \\\"rc\\\"\\n\", program /x)"));
  // 200 ms, then the one shutdown; the second request finds it done.
  EXPECT_THAT(shutdownCalls(w),
              ElementsAre("close listener", "release lock", "wait 2s", "stop signals",
                          "close session", "exit 0", "wait 200ms"));
  auto cs = w.callsNow();
  cs.erase(std::remove(cs.begin(), cs.end(), "agent runs, link now true"), cs.end());
  EXPECT_EQ(*(std::find(cs.begin(), cs.end(), "close listener") - 1), "wait 200ms");

  World later;  // after the menu is gone, a same-copy request shows nothing
  later.ui = [](const menubar::Options&) { return failed("no AppKit"); };
  later.agentEndsAtOnce = true;
  App app(kSelf, kBundle, false, kSettings, later.seams());
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(app.handle(appmodel::Request{false, "1.0", kSelf}), "ok");
  EXPECT_EQ(later.count("show"), 0);
}

TEST(AppMode, MovingAndAReplacedProgramRelaunchAfterTheLockIsReleased) {
  World w;
  w.openErr = failed("exit status 1");
  base::Error moveErr;
  w.ui = [&](const menubar::Options& o) {
    moveErr = o.Move();
    return failed("no AppKit");
  };
  EXPECT_EQ(runWith(w), 0);
  EXPECT_FALSE(moveErr);
  EXPECT_TRUE(w.logged("app: copied to /Applications/Orvel Agent.app; starting it from there"));
  EXPECT_THAT(shutdownCalls(w), ElementsAre("close listener", "release lock",
                                            "run /usr/bin/open -n /Applications/Orvel Agent.app",
                                            "wait 2s", "stop signals", "close session", "exit 0"));
  EXPECT_TRUE(
      w.logged("app: could not start /Applications/Orvel Agent.app: exit status 1 it failed"));

  World f;  // a failed move is the interface's to show; nothing ends
  f.moved = failed("creating /Applications: denied");
  f.ui = [&](const menubar::Options& o) {
    moveErr = o.Move();
    return failed("no AppKit");
  };
  f.agentEndsAtOnce = true;
  EXPECT_EQ(runWith(f), 0);
  EXPECT_EQ(moveErr.message(), "creating /Applications: denied");
  EXPECT_EQ(f.count("exit 0"), 0);

  World r;
  bool unchanged = true, replaced = false;
  r.ui = [&](const menubar::Options& o) {
    unchanged = o.BeforeShow();
    {
      std::lock_guard<std::mutex> g(r.mu);
      r.facts = FileFacts{100, 2};
    }
    replaced = o.BeforeShow();
    return failed("no AppKit");
  };
  EXPECT_EQ(runWith(r), 0);
  EXPECT_FALSE(unchanged);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(r.logged("app: the program was replaced by another version; starting that one"));
  EXPECT_EQ(r.count("run /usr/bin/open -n " + std::string(kBundle)), 1);
  EXPECT_EQ(r.count("exit 0"), 1);
}

TEST(AppMode, TheInterfaceOptionsFollowThePlanAndThePlace) {
  struct Case {
    std::string self, bundle;
    bool atLogin;
    std::string trash;
    std::string autostartOn, autostartOff, uninstall;
  } cases[] = {
      {kSelf, kBundle, false, kBundle, "install app " + std::string(kSelf) + " load true",
       "remove autostart stop true", "uninstall"},
      {kSelf, kBundle, true, kBundle, "install app " + std::string(kSelf) + " load false",
       "remove autostart stop false", "uninstall self"},
      {"/x/AppTranslocation/y/Orvel Agent.app/Contents/MacOS/OrvelAgent",
       "/x/AppTranslocation/y/Orvel Agent.app", false, "", "", "remove autostart stop true",
       "uninstall"},
  };
  for (const Case& c : cases) {
    World w;
    w.agentEndsAtOnce = true;
    menubar::Options got;
    base::Error onErr;
    w.ui = [&](const menubar::Options& o) {
      got = o;
      w.call("ui");
      onErr = o.SetAutostart(true);
      (void)o.SetAutostart(false);
      (void)o.Uninstall();
      return failed("no AppKit");
    };
    EXPECT_EQ(runWith(w, c.atLogin, c.self, c.bundle), 0);
    EXPECT_EQ(got.TrashPath, c.trash);
    EXPECT_EQ(got.MacName, "Mac");
    EXPECT_EQ(got.Icon, "PNG");
    EXPECT_EQ(got.OrvelURL, kSettings.OrvelURL);
    std::vector<std::string> want;
    if (!c.autostartOn.empty()) want.push_back(c.autostartOn);
    want.push_back(c.autostartOff);
    want.push_back(c.uninstall);
    auto all = w.callsNow();
    std::vector<std::string> calls;
    for (auto it = std::find(all.begin(), all.end(), "ui") + 1; it < all.end(); ++it) {
      if (it->rfind("install", 0) == 0 || it->rfind("remove", 0) == 0 ||
          it->rfind("uninstall", 0) == 0) {
        calls.push_back(*it);
      }
    }
    EXPECT_EQ(calls, want);
    if (c.autostartOn.empty()) {
      EXPECT_EQ(onErr.message(), "mets d'abord Orvel Agent dans le dossier Applications");
    } else {
      EXPECT_FALSE(onErr);
    }
  }
}

TEST(AppMode, AnAgentThatEndsByItselfLeavesWithoutTheShutdown) {
  World w;
  w.agentEndsAtOnce = true;
  w.agentErr = failed("boom");
  // A listener that can't be opened is logged and the app goes on without it.
  w.listenErr = failed("listening on /state/agent.sock: denied");
  EXPECT_EQ(runWith(w), 0);
  EXPECT_TRUE(w.logged("stopped: boom"));
  EXPECT_TRUE(w.logged(
      "app: listening on /state/agent.sock: denied (a second copy will not be able to bring this "
      "one forward)"));
  EXPECT_FALSE(w.logged("Orvel Agent stopping"));
  // The run ends by returning, so nothing calls Exit, yet the session is still closed exactly
  // once.
  EXPECT_EQ(w.count("exit 0"), 0);
  EXPECT_EQ(w.count("close session"), 1);
  EXPECT_EQ(w.count("stop signals"), 1);  // joined when the App goes
}

}  // namespace
}  // namespace orvel::app
