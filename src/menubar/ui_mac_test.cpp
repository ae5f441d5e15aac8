#include "menubar/ui_mac.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "appmodel/menu.h"
#include "menubar/fake_runtime.h"
#include "menubar/ui_mac_detail.h"

namespace orvel::menubar {
namespace {

using agent::Status;

struct fakeAgent final : detail::AgentView {
  mutable std::mutex mu;
  agent::Status status;
  base::Time lastReport{};
  bool repos = true;
  std::string linkPage = "http://127.0.0.1:9/pc?code=ABCDEFGH&for=mac";
  int links = 0, scans = 0, remoteChanges = 0;

  void set(agent::Status s) {
    std::lock_guard<std::mutex> g(mu);
    status = std::move(s);
  }
  agent::Status Status() const override {
    std::lock_guard<std::mutex> g(mu);
    return status;
  }
  base::Time LastReport() const override { return lastReport; }
  bool ReposEnabled() const override { return repos; }
  std::string LinkPage() const override { return linkPage; }
  void Link() override { ++links; }
  void ScanNow() override { ++scans; }
  void RemoteChanged() override { ++remoteChanges; }
};

Status waiting(std::string code) { return {agent::PhaseWaiting, "", std::move(code), true}; }
Status linked(std::string name) { return {agent::PhaseLinked, std::move(name), "", false}; }
Status notLinked() { return {agent::PhaseNotLinked, "", "", false}; }

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the picture";

// The interface over the stand-in runtime: alerts answer from the fake's script, tasks of their
// own run at once on the calling thread, and "/usr/bin/open" is recorded.
struct UiTest : ::testing::Test {
  FakeRuntime fake;
  std::shared_ptr<fakeAgent> agent = std::make_shared<fakeAgent>();
  Options o;
  std::vector<std::string> log, calls;
  std::vector<base::Command> runs;
  bool remoteOn = false, autostartOn = false;
  base::Error setRemoteErr, setAutostartErr, editErr, uninstallErr, moveErr;
  std::unique_ptr<Bridge> b;

  UiTest() {
    o.Icon = kPNG;
    o.OrvelURL = "http://127.0.0.1:9";
    o.MacName = "Mac de Léa";
    o.OpenURL = [this](const std::string& u) {
      calls.push_back("open " + u);
      return base::Error{};
    };
    o.RemoteEnabled = [this] { return remoteOn; };
    o.SetRemote = [this](bool on) {
      calls.push_back(on ? "remote on" : "remote off");
      if (!setRemoteErr) remoteOn = on;
      return setRemoteErr;
    };
    o.EditRemoteApps = [this] {
      calls.push_back("edit apps");
      return editErr;
    };
    o.AutostartEnabled = [this] { return autostartOn; };
    o.SetAutostart = [this](bool on) {
      calls.push_back(on ? "autostart on" : "autostart off");
      return setAutostartErr;
    };
    o.Uninstall = [this] {
      calls.push_back("uninstall");
      return uninstallErr;
    };
    o.TrashPath = "/Applications/Orvel Agent.app";
    o.Quit = [this] { calls.push_back("quit"); };
    o.Logf = [this](const std::string& line) { log.push_back(line); };
  }

  ~UiTest() override {
    b.reset();
    EXPECT_EQ(fake.unscripted(), 0) << "an alert ran without an answer";
  }

  detail::Seams seams() {
    detail::Seams s;
    s.Agent = agent;
    s.Go = [](std::function<void()> fn) { fn(); };
    s.Run = [this](const base::Context&, const base::Command& c) {
      runs.push_back(c);
      return base::ProcessResult{};
    };
    s.Now = [] { return base::FromUnix(1'800'000'000); };
    return s;
  }

  // Run, up to the point where the event loop would wait for the owner.
  base::Error start() {
    b = std::make_unique<Bridge>(fake);
    base::Error e = detail::run(*b, o, seams());
    fake.runLoop();
    return e;
  }

  detail::ui& u() { return *static_cast<detail::ui*>(b->current()); }

  // What the refresher does on a status change.
  void statusChanged(Status s) {
    agent->set(std::move(s));
    b->onMain([this] { u().refresh(); });
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& a : fake.alerts()) out.push_back(a.title);
    return out;
  }
};

TEST_F(UiTest, RunBuildsTheStatusItemAndTheMenu) {
  agent->set(linked("Mac de Léa"));
  agent->lastReport = base::FromUnix(1'800'000'000 - 5);
  remoteOn = true;
  ASSERT_FALSE(start());

  EXPECT_EQ(fake.propLong(fake.application(), "activationPolicy"), 1);
  EXPECT_EQ(std::get<double>(fake.prop(fake.statusItem(), "length")), -1.0);
  Id button = fake.statusButton();
  Id image = std::get<Id>(fake.prop(button, "image"));
  EXPECT_EQ(fake.className(image), "NSImage");
  EXPECT_TRUE(fake.propBool(image, "template"));
  EXPECT_EQ(fake.propLong(button, "imageScaling"), 0);
  EXPECT_EQ(fake.propText(button, "toolTip"), "Orvel Agent : Connecté à Orvel");

  Id menu = fake.menu();
  EXPECT_EQ(fake.propText(menu, "title"), "Orvel Agent");
  EXPECT_FALSE(fake.propBool(menu, "autoenablesItems"));
  EXPECT_EQ(std::get<Id>(fake.prop(menu, "delegate")), b->controller());

  const auto want = appmodel::Menu(agent->Status(), agent->lastReport,
                                   base::FromUnix(1'800'000'000), "Mac de Léa", true, true, false);
  const auto items = fake.menuItems();
  ASSERT_EQ(items.size(), 16u);
  for (const appmodel::Item& w : want) {
    Id it = items[w.Action];
    SCOPED_TRACE(w.Action);
    EXPECT_EQ(fake.isSeparator(it), w.Separator);
    if (w.Separator) continue;
    EXPECT_EQ(fake.propLong(it, "tag"), w.Action);
    EXPECT_EQ(std::get<Id>(fake.prop(it, "target")), b->controller());
    EXPECT_EQ(fake.propText(it, "keyEquivalent"), "");
    EXPECT_EQ(fake.propText(it, "title"), w.Title);
    EXPECT_EQ(fake.propBool(it, "enabled"), w.Enabled);
    EXPECT_EQ(fake.propBool(it, "hidden"), w.Hidden);
    EXPECT_EQ(fake.propLong(it, "state"), w.Checked ? 1 : 0);
  }
  EXPECT_EQ(fake.propText(items[appmodel::ActionRemote], "title"), "Contrôle à distance");
  EXPECT_EQ(fake.propLong(items[appmodel::ActionRemote], "state"), 1);

  // The delegate is set before the event loop starts, so launching reaches started.
  int delegateAt = -1, runAt = -1, i = 0;
  for (const auto& m : fake.messages()) {
    if (m.self == fake.application() && m.selector == "setDelegate:") delegateAt = i;
    if (m.self == fake.application() && m.selector == "run") runAt = i;
    ++i;
  }
  EXPECT_LT(delegateAt, runAt);
  // The set-up runs in a pool of its own, drained before the event loop, which makes its own.
  const auto msgs = fake.messages();
  for (int j = 0; j < runAt; ++j) {
    if (msgs[j].selector == "new" && msgs[j].receiver == "+NSAutoreleasePool") continue;
    EXPECT_GE(msgs[j].pools, 1) << msgs[j].receiver << " " << msgs[j].selector;
  }
  EXPECT_EQ(msgs[runAt].pools, 0);
  EXPECT_EQ(log, std::vector<std::string>{"menu bar: icon shown"});
  EXPECT_EQ(fake.unscripted(), 0);
}

TEST_F(UiTest, IconFallsBackToTheSymbolThenToTheTitle) {
  struct row {
    const char* what;
    std::string icon;
    bool noSymbols;
    bool wantSymbol;
  };
  for (const row& r : {row{"empty", "", false, true}, row{"not a PNG", "GIF89a", false, true},
                       row{"nothing at all", "", true, false}}) {
    SCOPED_TRACE(r.what);
    FakeRuntime f;
    f.noSymbols = r.noSymbols;
    Bridge br(f);
    o.Icon = r.icon;
    log.clear();
    ASSERT_FALSE(detail::run(br, o, seams()));
    Id button = f.statusButton();
    if (r.wantSymbol) {
      Id image = std::get<Id>(f.prop(button, "image"));
      EXPECT_EQ(f.propText(image, "symbol"), "desktopcomputer");
      EXPECT_EQ(f.propText(image, "accessibilityDescription"), "Orvel Agent");
      EXPECT_TRUE(f.propBool(image, "template"));
      EXPECT_EQ(f.count("setTitle:") - 12, 0) << "only the items get titles";
    } else {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(f.prop(button, "image")));
      EXPECT_EQ(f.propText(button, "title"), "Orvel");
    }
    EXPECT_EQ(log.front(), "menu bar: the icon could not be read; using a system symbol");
  }
}

TEST_F(UiTest, RunFailsWithoutShowingAnything) {
  struct row {
    bool FakeRuntime::*missing;
    const char* want;
  };
  for (const row& r : {row{&FakeRuntime::noApplication, "no NSApplication"},
                       row{&FakeRuntime::noStatusBar, "the menu bar gave no status item"},
                       row{&FakeRuntime::noStatusItem, "the menu bar gave no status item"},
                       row{&FakeRuntime::noButton, "the status item has no button"}}) {
    FakeRuntime f;
    f.*r.missing = true;
    Bridge br(f);
    base::Error e = detail::run(br, o, seams());
    EXPECT_EQ(e.message(), r.want);
    EXPECT_EQ(br.current(), nullptr);
    EXPECT_EQ(f.count("run"), 0);
    EXPECT_TRUE(f.alerts().empty());
  }
  FakeRuntime f;
  f.appKitMissing = true;
  Bridge br(f);
  EXPECT_EQ(detail::run(br, o, seams()).message().rfind("loading AppKit: ", 0), 0u);
  EXPECT_EQ(detail::warn(br, "t", "m").message().rfind("loading AppKit: ", 0), 0u);
}

TEST(Warn, ShowsOneOkAlertRaisedAboveOtherWindows) {
  for (bool responds : {true, false}) {
    FakeRuntime fake;
    fake.appRespondsToActivate = responds;
    fake.answer(0);
    Bridge b(fake);
    ASSERT_FALSE(detail::warn(b, "Orvel Agent ne peut pas démarrer", "The settings are missing."));
    ASSERT_EQ(fake.alerts().size(), 1u);
    const auto a = fake.alerts()[0];
    EXPECT_EQ(a.title, "Orvel Agent ne peut pas démarrer");
    EXPECT_EQ(a.message, "The settings are missing.");
    EXPECT_EQ(a.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(a.keyEquivalents, std::vector<std::string>{""}) << "one button: no Escape";
    EXPECT_EQ(a.level, 3);
    EXPECT_EQ(fake.propLong(fake.application(), "activationPolicy"), 1);
    EXPECT_EQ(fake.count("activate"), responds ? 1 : 0);
    EXPECT_EQ(fake.count("activateIgnoringOtherApps:"), responds ? 0 : 1);
    EXPECT_EQ(fake.count("release"), 1) << "the alert is released";
    for (const auto& m : fake.messages()) {
      if (m.selector == "new" && m.receiver == "+NSAutoreleasePool") continue;
      EXPECT_GE(m.pools, 1) << "inside a pool: " << m.receiver << " " << m.selector;
    }
    EXPECT_EQ(fake.poolsMade(), fake.poolsDrained());
  }
}

TEST(RunAlert, AnswersTheButtonIndexOrMinusOneWhenAborted) {
  FakeRuntime fake;
  Bridge b(fake);
  ASSERT_FALSE(b.load());
  fake.answer(2);
  fake.answer(-1, [&] { fake.send(fake.application(), b.sel.abortModal); });
  const std::vector<std::string> buttons = {"Copier", "Ouvrir la page", "Fermer"};
  EXPECT_EQ(detail::runAlert(b, "t", "m", buttons), 2);
  EXPECT_EQ(detail::runAlert(b, "t", "m", buttons), -1);
  EXPECT_EQ(fake.alerts()[0].keyEquivalents, (std::vector<std::string>{"", "", "\x1b"}));
  fake.noWindow = true;
  fake.answer(0);
  EXPECT_EQ(detail::runAlert(b, "t", "m", {"Autoriser", "Annuler"}), 0);
  EXPECT_EQ(fake.alerts()[2].level, -1);
  EXPECT_EQ(fake.alerts()[2].keyEquivalents, (std::vector<std::string>{"", "\x1b"}));
}

TEST_F(UiTest, LinkNowShowsTheCodeOnceItComesAndCopierCopiesItFormatted) {
  agent->set({agent::PhaseLinking, "", "", true});
  o.LinkNow = true;
  ASSERT_FALSE(start());
  EXPECT_TRUE(u().wantCode);
  EXPECT_TRUE(u().linkAsked);
  EXPECT_TRUE(fake.alerts().empty()) << "no code yet";

  fake.answer(0);
  statusChanged(waiting("abcdefgh"));
  fake.runLoop();
  ASSERT_EQ(fake.alerts().size(), 1u);
  EXPECT_EQ(fake.alerts()[0].title, appmodel::CodeAlert("abcdefgh").Title);
  EXPECT_EQ(fake.alerts()[0].message, appmodel::CodeAlert("abcdefgh").Message);
  EXPECT_EQ(fake.alerts()[0].buttons, appmodel::CodeAlert("abcdefgh").Buttons);
  EXPECT_EQ(fake.pasteboard(), "public.utf8-plain-text: ABCD-EFGH");
  EXPECT_FALSE(u().wantCode);
  EXPECT_FALSE(u().codeOpen);
  EXPECT_FALSE(u().alertOpen);

  // Later refreshes with the same code show nothing more.
  statusChanged(waiting("abcdefgh"));
  fake.runLoop();
  EXPECT_EQ(fake.alerts().size(), 1u);
}

TEST_F(UiTest, TheCodeAlertFollowsTheCodeAndGivesWayToTheLink) {
  agent->set(notLinked());
  ASSERT_FALSE(start());
  fake.choose(appmodel::ActionLink);
  EXPECT_EQ(agent->links, 1);

  // The same code: nothing changes. Another code: replaced. Linked: closed, then announced.
  fake.answer(-1, [this] {
    statusChanged(waiting("abcdefgh"));
    fake.runLoop();
    EXPECT_TRUE(u().codeOpen);
    EXPECT_EQ(fake.count("abortModal"), 0);
    statusChanged(waiting("ijklmnop"));
  });
  fake.answer(-1, [this] { statusChanged(linked("Mac de Léa")); });
  fake.answer(0);
  statusChanged(waiting("abcdefgh"));
  fake.runLoop();

  const auto alerts = fake.alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].message, appmodel::CodeAlert("abcdefgh").Message);
  EXPECT_EQ(alerts[0].answer, -1);
  EXPECT_EQ(alerts[1].message, appmodel::CodeAlert("ijklmnop").Message);
  EXPECT_EQ(alerts[2].title, "C'est relié");
  EXPECT_EQ(alerts[2].message, appmodel::LinkedAlert("Mac de Léa").Message);
  EXPECT_EQ(fake.count("abortModal"), 2);
  EXPECT_FALSE(u().linkAsked);
  EXPECT_FALSE(u().codeOpen);
  EXPECT_EQ(fake.unscripted(), 0);
}

TEST_F(UiTest, ShowCodeAloneIsNotFollowedByTheLinkedAlert) {
  agent->set(waiting("abcdefgh"));
  ASSERT_FALSE(start());
  fake.answer(-1, [this] { statusChanged(linked("Mac de Léa")); });
  fake.choose(appmodel::ActionShowCode);
  fake.runLoop();
  EXPECT_EQ(titles(), std::vector<std::string>{"Relier ce Mac à Orvel"});

  // After "Fermer", the entry shows the code again.
  agent->set(waiting("abcdefgh"));
  fake.answer(2);
  fake.choose(appmodel::ActionShowCode);
  fake.runLoop();
  EXPECT_EQ(fake.alerts().size(), 2u);
  EXPECT_EQ(fake.unscripted(), 0);
}

TEST_F(UiTest, LinkTwiceBeforeTheCodeShowsOneAlert) {
  agent->set(notLinked());
  ASSERT_FALSE(start());
  fake.choose(appmodel::ActionLink);
  agent->set({agent::PhaseLinking, "", "", true});
  fake.choose(appmodel::ActionLink);
  fake.runLoop();
  EXPECT_EQ(agent->links, 2);
  EXPECT_TRUE(fake.alerts().empty());

  fake.answer(1);
  statusChanged(waiting("abcdefgh"));
  statusChanged(waiting("abcdefgh"));
  fake.runLoop();
  EXPECT_EQ(fake.alerts().size(), 1u);
  EXPECT_EQ(calls, std::vector<std::string>{"open " + agent->linkPage}) << "Ouvrir la page";
  statusChanged(waiting("abcdefgh"));
  fake.runLoop();
  EXPECT_EQ(fake.alerts().size(), 1u);
}

TEST_F(UiTest, ACodeQueuedBehindAnotherAlertWaitsForTheNextRefresh) {
  agent->set(waiting("abcdefgh"));
  ASSERT_FALSE(start());
  u().wantCode = true;
  b->onMain([this] { u().refresh(); });  // queues showCode behind the move offer
  b->onMain([this] { u().offerMove(); });
  fake.answer(1);  // "Plus tard"
  fake.runLoop();
  EXPECT_EQ(titles(), std::vector<std::string>{appmodel::MoveAlert().Title});
  EXPECT_TRUE(u().wantCode) << "the code is still wanted";

  fake.answer(2);
  statusChanged(waiting("abcdefgh"));
  fake.runLoop();
  EXPECT_EQ(titles(),
            (std::vector<std::string>{appmodel::MoveAlert().Title, "Relier ce Mac à Orvel"}));
}

TEST_F(UiTest, RemoteControlSwitch) {
  struct row {
    const char* what;
    bool wasOn;
    bool trusted;
    bool failSet;
    std::vector<int> answers;
    std::vector<std::string> wantAlerts;
    std::vector<std::string> wantCalls;
    int wantChanges;
    std::size_t wantRuns;
  };
  const std::string confirm = appmodel::RemoteConfirm().Title;
  const std::string access = appmodel::AccessibilityAlert().Title;
  const std::vector<row> rows = {
      {.what = "declined", .answers = {1}, .wantAlerts = {confirm}},
      {.what = "on, already trusted",
       .trusted = true,
       .answers = {0},
       .wantAlerts = {confirm},
       .wantCalls = {"remote on"},
       .wantChanges = 1},
      {.what = "on, opens the settings",
       .answers = {0, 0},
       .wantAlerts = {confirm, access},
       .wantCalls = {"remote on"},
       .wantChanges = 1,
       .wantRuns = 1},
      {.what = "on, later",
       .answers = {0, 1},
       .wantAlerts = {confirm, access},
       .wantCalls = {"remote on"},
       .wantChanges = 1},
      {.what = "off: no questions", .wasOn = true, .wantCalls = {"remote off"}, .wantChanges = 1},
      {.what = "switch fails",
       .failSet = true,
       .answers = {0, 0},
       .wantAlerts = {confirm, appmodel::kRemoteSwitchFailed},
       .wantCalls = {"remote on"},
       .wantChanges = 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeRuntime f;
    f.axTrusted = r.trusted;
    for (int a : r.answers) f.answer(a);
    Bridge br(f);
    remoteOn = r.wasOn;
    setRemoteErr = r.failSet ? base::Error::New("remote.json: permission denied") : base::Error{};
    calls.clear();
    runs.clear();
    agent->remoteChanges = 0;
    ASSERT_FALSE(detail::run(br, o, seams()));
    f.choose(appmodel::ActionRemote);
    std::vector<std::string> got;
    for (const auto& a : f.alerts()) got.push_back(a.title);
    EXPECT_EQ(got, r.wantAlerts);
    EXPECT_EQ(calls, r.wantCalls);
    EXPECT_EQ(agent->remoteChanges, r.wantChanges);
    ASSERT_EQ(runs.size(), r.wantRuns);
    if (r.wantRuns == 1) {
      EXPECT_EQ(runs[0].name, "/usr/bin/open");
      EXPECT_EQ(runs[0].args,
                std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?"
                                         "Privacy_Accessibility"});
    }
    if (r.failSet) {
      EXPECT_EQ(f.alerts()[1].message, "remote.json: permission denied");
    }
    EXPECT_EQ(f.unscripted(), 0);
    const long checked = f.propLong(f.menuItems()[appmodel::ActionRemote], "state");
    EXPECT_EQ(checked, remoteOn ? 1 : 0) << "refreshed after the switch";
    // macOS's own prompt, beside the app's alert, whenever the switch went on untrusted.
    const bool prompted = r.wantAlerts.size() > 1 && r.wantAlerts[1] == access;
    EXPECT_EQ(f.axPrompts, prompted ? 1 : 0);
    EXPECT_EQ(f.axDictionaries, 0) << "the options are released";
  }
}

TEST_F(UiTest, AccessibilityPromptIsAskedOncePerRun) {
  ASSERT_FALSE(start());
  for (int i = 0; i < 2; i++) {
    remoteOn = false;
    fake.answer(0);  // allow
    fake.answer(1);  // later
    fake.choose(appmodel::ActionRemote);
  }
  EXPECT_EQ(fake.axPrompts, 1);
  EXPECT_EQ(fake.alerts().size(), 4u) << "the app's own alert every time";

  FakeRuntime f;
  f.axPromptMissing = true;
  Bridge br(f);
  detail::ui alone(br, o, seams());
  EXPECT_FALSE(alone.promptAccessibility());
  EXPECT_EQ(f.axPrompts, 0);
}

TEST_F(UiTest, AccessibilityCheckOpensApplicationServicesLazily) {
  ASSERT_FALSE(start());
  fake.axTrusted = true;
  EXPECT_TRUE(u().accessibilityTrusted());
  EXPECT_EQ(fake.opened().back(),
            std::make_pair(std::string(detail::kApplicationServicesPath), RTLD_LAZY | RTLD_GLOBAL));
  fake.axAvailable = false;
  EXPECT_FALSE(u().accessibilityTrusted());
}

TEST_F(UiTest, SettingsPaneFailureIsLogged) {
  detail::Seams s = seams();
  Bridge b2(fake);
  s.Run = [](const base::Context&, const base::Command&) {
    return base::ProcessResult{"LSOpenURLsWithRole() failed\n", base::Error::New("exit status 1")};
  };
  detail::ui alone(b2, o, s);
  log.clear();
  alone.openAccessibilitySettings();
  EXPECT_EQ(log, std::vector<std::string>{
                     "could not open System Settings: exit status 1 LSOpenURLsWithRole() failed"});
}

TEST_F(UiTest, Uninstall) {
  struct row {
    const char* what;
    std::string trashPath;
    bool trashWorks;
    bool failUninstall;
    int confirm;
    std::vector<std::string> wantAlerts;  // titles after the confirmation
    std::string wantMessage;              // of the closing alert
    std::vector<std::string> wantCalls;
    std::vector<std::string> wantLog;
  };
  const std::string done = "Orvel Agent est désinstallé";
  const std::vector<row> rows = {
      {.what = "declined",
       .trashPath = "/Applications/Orvel Agent.app",
       .trashWorks = true,
       .confirm = 1},
      {.what = "to the Trash",
       .trashPath = "/Applications/Orvel Agent.app",
       .trashWorks = true,
       .wantAlerts = {done},
       .wantMessage = appmodel::UninstalledAlert(true).Message,
       .wantCalls = {"uninstall", "quit"}},
      {.what = "translocated: stays",
       .trashWorks = true,
       .wantAlerts = {done},
       .wantMessage = appmodel::UninstalledAlert(false).Message,
       .wantCalls = {"uninstall", "quit"}},
      {.what = "the Trash refuses",
       .trashPath = "/Applications/Orvel Agent.app",
       .wantAlerts = {done},
       .wantMessage = appmodel::UninstalledAlert(false).Message,
       .wantCalls = {"uninstall", "quit"},
       .wantLog = {"could not put /Applications/Orvel Agent.app in the Trash"}},
      {.what = "uninstall fails",
       .trashPath = "/Applications/Orvel Agent.app",
       .trashWorks = true,
       .failUninstall = true,
       .wantAlerts = {appmodel::kUninstallIncomplete, done},
       .wantMessage = appmodel::UninstalledAlert(true).Message,
       .wantCalls = {"uninstall", "quit"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeRuntime f;
    f.trashWorks = r.trashWorks;
    f.answer(r.confirm);
    for (std::size_t i = 0; i < r.wantAlerts.size(); ++i) f.answer(0);
    Bridge br(f);
    o.TrashPath = r.trashPath;
    uninstallErr =
        r.failUninstall ? base::Error::New("launchctl bootout: exit status 5") : base::Error{};
    calls.clear();
    ASSERT_FALSE(detail::run(br, o, seams()));
    log.clear();
    f.choose(appmodel::ActionUninstall);
    const auto alerts = f.alerts();
    ASSERT_EQ(alerts.size(), 1 + r.wantAlerts.size());
    EXPECT_EQ(alerts[0].title, "Désinstaller Orvel Agent ?");
    for (std::size_t i = 0; i < r.wantAlerts.size(); ++i) {
      EXPECT_EQ(alerts[1 + i].title, r.wantAlerts[i]);
    }
    if (!r.wantMessage.empty()) {
      EXPECT_EQ(alerts.back().message, r.wantMessage);
    }
    if (r.failUninstall) {
      EXPECT_EQ(alerts[1].message, "launchctl bootout: exit status 5");
    }
    EXPECT_EQ(calls, r.wantCalls);
    EXPECT_EQ(log, r.wantLog);
    EXPECT_EQ(f.unscripted(), 0);
    if (r.trashWorks && !r.trashPath.empty() && r.confirm == 0) {
      EXPECT_EQ(f.trashed(), std::vector<std::string>{r.trashPath});
    } else {
      EXPECT_TRUE(f.trashed().empty());
    }
  }
}

TEST_F(UiTest, MoveOffer) {
  struct row {
    const char* what;
    bool withMove;
    bool fails;
    int answer;
    std::vector<std::string> wantAlerts;
    int wantMoves;
  };
  const std::string offer = appmodel::MoveAlert().Title;
  const std::string failed = "Orvel Agent n'a pas pu se déplacer";
  const std::vector<row> rows = {
      {.what = "accepted", .withMove = true, .wantAlerts = {offer}, .wantMoves = 1},
      {.what = "declined", .withMove = true, .answer = 1, .wantAlerts = {offer}},
      {.what = "fails",
       .withMove = true,
       .fails = true,
       .wantAlerts = {offer, failed},
       .wantMoves = 1},
      {.what = "no Move: no offer"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeRuntime f;
    f.answer(r.answer);
    f.answer(0);
    Bridge br(f);
    int moves = 0;
    o.OfferMove = true;
    o.Move = nullptr;
    if (r.withMove) {
      o.Move = [&]() -> base::Error {
        ++moves;
        return r.fails ? base::Error::New("copying: disk full") : base::Error{};
      };
    }
    ASSERT_FALSE(detail::run(br, o, seams()));
    f.runLoop();
    std::vector<std::string> got;
    for (const auto& a : f.alerts()) got.push_back(a.title);
    EXPECT_EQ(got, r.wantAlerts);
    EXPECT_EQ(moves, r.wantMoves);
    EXPECT_EQ(f.unscripted(), 0);
    if (r.fails) {
      EXPECT_EQ(f.alerts()[1].message,
                appmodel::MoveFailedAlert(base::Error::New("copying: disk full")).Message);
    }
  }
}

TEST_F(UiTest, ShowDependsOnTheStateOfThings) {
  struct row {
    const char* what;
    Status status;
    bool takeOver;
    bool wantClick;
    int wantLinks;
    bool wantCodeAfter;
  };
  const std::vector<row> rows = {
      {.what = "replaced on disk", .status = notLinked(), .takeOver = true},
      {.what = "not linked: links", .status = notLinked(), .wantLinks = 1, .wantCodeAfter = true},
      {.what = "linking: wants the code",
       .status = {agent::PhaseLinking, "", "", true},
       .wantCodeAfter = true},
      {.what = "linked: opens the menu", .status = linked("x"), .wantClick = true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeRuntime f;
    Bridge br(f);
    agent->set(r.status);
    agent->links = 0;
    int asked = 0;
    o.BeforeShow = [&] {
      ++asked;
      return r.takeOver;
    };
    ASSERT_FALSE(detail::run(br, o, seams()));
    EXPECT_FALSE(f.reopen()) << "reopen answers no";
    f.runLoop();
    auto* ui = static_cast<detail::ui*>(br.current());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.count("performClick:"), r.wantClick ? 1 : 0);
    EXPECT_EQ(agent->links, r.wantLinks);
    EXPECT_EQ(ui->wantCode, r.wantCodeAfter);
    EXPECT_EQ(ui->linkAsked, r.wantCodeAfter);
  }
}

TEST_F(UiTest, ShowWhileAnAlertIsOpenOnlyBringsTheAppForward) {
  agent->set(notLinked());
  ASSERT_FALSE(start());
  int before = 0;
  fake.answer(1, [&] {
    before = fake.count("activate");
    fake.reopen();
  });
  b->onMain([this] { u().offerMove(); });
  fake.runLoop();
  EXPECT_EQ(fake.alerts().size(), 1u);
  EXPECT_EQ(fake.count("activate"), before + 1);
  EXPECT_EQ(agent->links, 0);
}

TEST_F(UiTest, MenuEntriesThatRunElsewhere) {
  ASSERT_FALSE(start());
  fake.choose(appmodel::ActionOpenService);
  fake.choose(appmodel::ActionScanNow);
  fake.choose(appmodel::ActionQuit);
  fake.choose(appmodel::ActionStatus);  // a line of text: nothing
  EXPECT_EQ(calls, (std::vector<std::string>{"open http://127.0.0.1:9", "quit"}));
  EXPECT_EQ(agent->scans, 1);
  EXPECT_TRUE(fake.alerts().empty());
}

TEST_F(UiTest, AutostartAndRemoteAppsShowTheirErrorsOnTheMainThread) {
  autostartOn = true;
  setAutostartErr = base::Error::New("launchctl: exit status 5");
  editErr = base::Error::New("exit status 1 The file could not be opened.");
  ASSERT_FALSE(start());
  fake.answer(0);
  fake.answer(0);
  fake.choose(appmodel::ActionAutostart);
  fake.choose(appmodel::ActionRemoteApps);
  EXPECT_TRUE(fake.alerts().empty()) << "queued for the main thread";
  fake.runLoop();
  EXPECT_EQ(calls, (std::vector<std::string>{"autostart off", "edit apps"}));
  const auto alerts = fake.alerts();
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].title, appmodel::kAutostartSwitchFailed);
  EXPECT_EQ(alerts[0].message, "launchctl: exit status 5");
  EXPECT_EQ(alerts[1].title, appmodel::kRemoteAppsFailed);
  EXPECT_EQ(alerts[1].message, "exit status 1 The file could not be opened.");

  // Success: no alert, the check mark follows.
  setAutostartErr = {};
  autostartOn = false;
  fake.choose(appmodel::ActionAutostart);
  autostartOn = true;
  fake.runLoop();
  EXPECT_EQ(fake.alerts().size(), 2u);
  EXPECT_EQ(fake.propLong(fake.menuItems()[appmodel::ActionAutostart], "state"), 1);
}

TEST_F(UiTest, StatusChangesReachTheMainThreadThroughTheRefresher) {
  base::Signal changed;
  o.Changed = changed;
  ASSERT_FALSE(start());  // launching starts the refresher
  fake.runLoop();
  agent->set(linked("Mac de Léa"));
  changed.notify();
  ASSERT_TRUE(fake.waitPending(std::chrono::seconds(10)));
  fake.runLoop();
  EXPECT_EQ(fake.propText(fake.statusButton(), "toolTip"), "Orvel Agent : Connecté à Orvel");
}

TEST_F(UiTest, AFailureInAMenuActionIsLoggedAndTheInterfaceGoesOn) {
  o.SetRemote = [](bool) -> base::Error { throw std::runtime_error("settings exploded"); };
  remoteOn = true;  // turning off: no confirmation
  ASSERT_FALSE(start());
  log.clear();
  fake.choose(appmodel::ActionRemote);
  EXPECT_EQ(log, std::vector<std::string>{"menu bar: panic in a menu item: settings exploded"});
  fake.answer(1);
  fake.choose(appmodel::ActionUninstall);
  EXPECT_EQ(fake.alerts().size(), 1u) << "no alert was left marked open";
}

}  // namespace
}  // namespace orvel::menubar
