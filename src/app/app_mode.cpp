#include "app/app_mode.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/signals.h"
#include "app/terminal.h"
#include "appmodel/menu.h"
#include "base/files.h"
#include "base/strings.h"
#include "icon/icon.h"
#include "measure/measure.h"
#include "service/launchd_mac.h"
#include "service/single_instance.h"
#include "store/state.h"

namespace orvel::app {

namespace {

constexpr auto kAskTimeout = std::chrono::seconds(3);
constexpr auto kHandOverWait = std::chrono::seconds(10);
constexpr auto kStepAsideDelay = std::chrono::milliseconds(200);
constexpr auto kAgentWait = std::chrono::seconds(2);

std::optional<FileFacts> readFacts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFacts{static_cast<std::int64_t>(st.st_size), base::ModTimeNs(st)};
}

}  // namespace

AppSeams DefaultAppSeams() {
  AppSeams s;
  s.Warn = menubar::Warn;
  s.Stderr = [](const std::string& line) { std::fputs((line + "\n").c_str(), stderr); };
  s.StartSession = [](StatusFunc onStatus) {
    return startSession(service::OpenURL, std::move(onStatus), "&for=mac");
  };
  s.MacEnv = [](const base::Context& ctx) { return macEnv(ctx); };
  s.Linked = [](const std::string& dir) {
    auto st = store::File(base::JoinPath(dir, "agent.json")).Load();
    return st.ok() && st->Linked();
  };
  s.AppInstalled = service::AppInstalled;
  s.AgentInstalled = service::Installed;
  s.AutostartOff = service::AutostartOff;
  s.StopService = service::Stop;
  s.InstallApp = service::InstallApp;
  s.RemoveAutostart = service::RemoveAutostart;
  s.Uninstall = service::Uninstall;
  s.UninstallSelf = service::UninstallSelf;
  s.LockWait = [](const base::Context& ctx, const std::string& dir, base::Duration wait) {
    return service::SingleInstanceWait(ctx, dir, wait);
  };
  s.ReleaseLock = service::ReleaseLock;
  s.Ask = [](const base::Context& ctx, const std::string& dir, const appmodel::Request& r,
             base::Duration timeout) { return appmodel::Ask(ctx, dir, r, timeout); };
  s.Listen = [](const std::string& dir, appmodel::Handler h,
                appmodel::LogFunc logf) -> base::Result<StopFunc> {
    auto l = appmodel::Listen(dir, std::move(h), std::move(logf));
    if (!l.ok()) return l.error();
    std::shared_ptr<appmodel::Listener> listener = std::move(*l);
    return StopFunc([listener] { listener->Close(); });
  };
  s.WatchSignals = [](std::function<void(int)> on) {
    auto w = std::make_shared<SignalWatcher>(std::move(on));
    return StopFunc([w] { w->Stop(); });
  };
  s.Icon = icon::MenuBarPNG;
  s.MacName = [] { return measure::MacComputerName(base::Context::Background()); };
  s.RunUI = menubar::Run;
  s.ShowUI = menubar::Show;
  s.OpenURL = service::OpenURL;
  s.ApplicationsDir = appmodel::ApplicationsDir;
  s.MoveBundle = appmodel::MoveBundle;
  s.RunTool = [](const std::string& program, const std::vector<std::string>& args) {
    return runTool(program, args);
  };
  s.Facts = readFacts;
  s.Wait = [](const base::Event& e, base::Duration d) {
    return e.Wait(base::Context::Background(), d);
  };
  s.Exit = [](int status) {
    std::fflush(nullptr);
    // The main thread stays in the interface's event loop, which never returns, and an agent
    // that overran its wait may still be running: end here, without destructors under them.
    std::_Exit(status);
  };
  return s;
}

App::App(std::string self, std::string bundle, bool atLogin, Settings settings, AppSeams seams)
    : self_(std::move(self)),
      bundle_(std::move(bundle)),
      atLogin_(atLogin),
      settings_(std::move(settings)),
      seams_(std::move(seams)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

App::~App() {
  // From here on the ways out do nothing; what is queued runs, then the control thread ends.
  stopping_.store(true);
  if (control_) control_->Stop();
  if (stopSignals_) stopSignals_();
  if (stopListener_) stopListener_();
  cancel_();
  if (agentThread_.joinable()) agentThread_.join();
  closeSession();
}

int App::run() {
  // First of all, so that a signal during the start's waits ends them: the shutdown, posted by
  // Quit, ends ctx_ and leaves the rest to the main thread until the agent runs.
  control_ = std::make_unique<base::TaskThread>("control");
  stopSignals_ = seams_.WatchSignals([this](int) { Quit(); });
  if (auto out = checkSettings()) return *out;
  if (auto out = openSession()) return *out;
  if (ctx_.done()) return stopBeforeAgent();
  planStart();
  if (auto out = takeLock()) return *out;
  setUpService();
  if (auto out = startAgent()) return *out;
  return runUI(uiOptions());
}

int App::stopBeforeAgent() {
  s_.log.Print("Orvel Agent stopping");
  if (StopFunc stop = std::exchange(stopListener_, {})) stop();
  seams_.ReleaseLock();
  closeSession();
  return 0;
}

std::optional<int> App::checkSettings() {
  auto missing = missingSettings(settings_);
  if (missing.empty()) return std::nullopt;
  std::string msg = SettingsMessage(missing);
  if (base::Error e = seams_.Warn(appmodel::kCannotStart, msg); e) seams_.Stderr(msg);
  return failure();
}

std::optional<int> App::openSession() {
  base::Signal changed = statusChanged_;
  auto sess = seams_.StartSession([changed](const agent::Status&) { changed.notify(); });
  if (!sess.ok()) {
    if (base::Error e = seams_.Warn(appmodel::kCannotStart, sess.error().message()); e) {
      seams_.Stderr(fmt::format("Orvel Agent cannot start: {}", sess.error()));
    }
    return failure();
  }
  s_ = std::move(*sess);
  sessionOpen_ = true;

  auto env = seams_.MacEnv(ctx_);
  if (!env.ok()) {
    s_.log.Printf("app: {}", env.error());
    closeSession();
    return failure();
  }
  env_ = *env;
  env_.Logf = [log = s_.log](std::string_view m) { log.Print(m); };
  facts_.Linked = seams_.Linked(s_.dir);
  return std::nullopt;
}

void App::planStart() {
  facts_.AtLogin = atLogin_;
  facts_.Translocated = appmodel::Translocated(self_);
  facts_.InApplications = appmodel::InApplications(bundle_, env_.Home);
  facts_.AppInstalled = seams_.AppInstalled(env_, self_);
  facts_.AgentInstalled = seams_.AgentInstalled(env_);
  facts_.AutostartOff = seams_.AutostartOff(env_);
  plan_ = appmodel::PlanStart(facts_);
  s_.log.Printf("app: {}, {}; plan {}", bundle_,
                atLogin_ ? "started by launchd at login" : "opened by the owner", plan_.Text());
}

std::optional<int> App::takeLock() {
  const base::Logger& log = s_.log;
  if (plan_.StopOther) {
    log.Print("app: the LaunchAgent runs another program; stopping it to take over");
    seams_.StopService(env_);
  }
  auto leave = [&](std::string_view line) {
    log.Print(line);
    closeSession();
    return 0;
  };
  if (ctx_.done()) return stopBeforeAgent();
  auto held = seams_.LockWait(ctx_, s_.dir, plan_.LockWait);
  if (ctx_.done()) return stopBeforeAgent();
  if (!held.ok()) {
    log.Printf("app: {}; carrying on", held.error());
    return std::nullopt;
  }
  if (*held) return std::nullopt;
  if (atLogin_) return leave("app: another copy is already running; this one leaves");

  auto reply =
      seams_.Ask(ctx_, s_.dir, appmodel::Request{false, settings_.Version, self_}, kAskTimeout);
  if (ctx_.done()) return stopBeforeAgent();
  if (!reply.ok()) {
    return leave(
        fmt::format("app: another copy holds the lock and does not answer ({}); this one leaves",
                    reply.error()));
  }
  if (*reply == appmodel::ReplyOK) {
    return leave("app: another copy is running; asked it to show itself");
  }
  log.Print("app: the running copy steps aside for this one");
  auto again = seams_.LockWait(ctx_, s_.dir, kHandOverWait);
  if (ctx_.done()) return stopBeforeAgent();
  if (!again.ok()) {
    log.Printf("app: {}; carrying on", again.error());
  } else if (!*again) {
    return leave("app: the other copy did not go; this one leaves");
  }
  return std::nullopt;
}

// A failure is only logged: the app still runs now, even if it will not start at login.
void App::setUpService() {
  if (!plan_.WriteLaunchAgent) return;
  if (base::Error err = seams_.InstallApp(env_, self_, plan_.LoadLaunchAgent); err) {
    s_.log.Printf("app: could not set up the start with the Mac: {}", err);
  } else {
    s_.log.Printf("app: the LaunchAgent now starts {} at login", self_);
  }
}

std::optional<int> App::startAgent() {
  const base::Logger& log = s_.log;
  startFacts_ = seams_.Facts(self_);
  auto listener = seams_.Listen(
      s_.dir, [this](const appmodel::Request& r) { return handle(r); },
      [log](std::string_view m) { log.Print(m); });
  if (!listener.ok()) {
    log.Printf("app: {} (a second copy will not be able to bring this one forward)",
               listener.error());
  } else {
    stopListener_ = std::move(*listener);
  }

  // From here on the shutdown, on the control thread, owns the agent's thread, the listener and
  // the lock set; a way out that came first leaves from here.
  std::lock_guard<std::mutex> g(startMu_);
  if (ctx_.done()) return stopBeforeAgent();
  agentThread_ = base::NamedThread("report", [this, linkNow = plan_.LinkNow] {
    base::Error err =
        seams_.RunAgent ? seams_.RunAgent(ctx_, linkNow) : s_.agent->Run(ctx_, linkNow);
    if (err) s_.log.Printf("stopped: {}", err);
    agentDone_.Notify();
  });
  agentStarted_ = true;
  return std::nullopt;
}

menubar::Options App::uiOptions() {
  const base::Logger& log = s_.log;
  menubar::Options o;
  if (auto png = seams_.Icon(); png.ok()) {
    o.Icon = *png;
  } else {
    log.Printf("menu bar: drawing the icon: {}", png.error());
  }
  o.OrvelURL = settings_.OrvelURL;
  o.Agent = s_.agent;
  o.Changed = statusChanged_;
  o.MacName = seams_.MacName();
  if (o.MacName.empty()) o.MacName = "Mac";
  o.OpenURL = seams_.OpenURL;
  if (std::shared_ptr<remote::File> rf = s_.remote) {
    o.RemoteEnabled = [rf] { return rf->Enabled(); };
    o.SetRemote = [rf](bool on) { return rf->SetEnabled(on); };
  }
  o.EditRemoteApps = [this] { return editRemoteApps(); };
  o.AutostartEnabled = [this] { return seams_.AgentInstalled(env_); };
  o.SetAutostart = [this](bool on) { return setAutostart(on); };
  o.Uninstall = [this] { return atLogin_ ? seams_.UninstallSelf(env_) : seams_.Uninstall(env_); };
  o.TrashPath = facts_.Translocated ? "" : bundle_;
  o.LinkNow = plan_.LinkNow;
  o.OfferMove = plan_.OfferMove;
  o.Move = [this] { return move(); };
  o.BeforeShow = [this] { return beforeShow(); };
  o.Quit = [this] { Quit(); };
  o.Logf = [log](const std::string& m) { log.Print(m); };
  return o;
}

int App::runUI(const menubar::Options& o) {
  uiRunning_.store(true);
  base::Error uiErr = seams_.RunUI(o);
  uiRunning_.store(false);
  s_.log.Printf("menu bar: no icon ({}); running in the background without one", uiErr);
  // The agent runs on without a menu until it ends by itself or a way out ends the process.
  (void)agentDone_.Wait();
  if (stopping_.exchange(true)) return 0;  // the shutdown has it: it ends the process
  closeSession();
  return 0;
}

void App::post(std::function<void()> task) {
  if (control_) control_->Post(std::move(task));
}

void App::Quit() {
  post([this] { shutdown({}); });
}

void App::Relaunch(const std::string& path) {
  post([this, path] {
    shutdown([this, path] {
      service::RunOutput r = seams_.RunTool("/usr/bin/open", {"-n", path});
      if (r.err)
        s_.log.Printf("app: could not start {}: {} {}", path, r.err, base::ForLog(r.output));
    });
  });
}

appmodel::Reply App::handle(const appmodel::Request& r) {
  appmodel::Reply reply = appmodel::Decide(r, settings_.Version, self_);
  if (reply == appmodel::ReplyBye) {
    s_.log.Printf("app: asked to step aside (quit {}, version {}, program {})", r.Quit,
                  base::QuoteForLog(r.Version), base::ForLog(r.Program));
    // Later, so that the reply is written before the listener closes.
    post([this] {
      const base::Event never;
      (void)seams_.Wait(never, kStepAsideDelay);
      shutdown({});
    });
  } else if (uiRunning_.load()) {
    seams_.ShowUI();
  }
  return reply;
}

void App::shutdown(const std::function<void()>& followUp) {
  {
    std::lock_guard<std::mutex> g(startMu_);
    if (!agentStarted_) {
      // The main thread is still in the start: it sees ctx_ end and leaves from there.
      cancel_();
      return;
    }
  }
  if (stopping_.exchange(true)) return;
  s_.log.Print("Orvel Agent stopping");
  cancel_();
  if (StopFunc stop = std::exchange(stopListener_, {})) stop();
  seams_.ReleaseLock();
  if (followUp) followUp();
  if (seams_.Wait(agentDone_, kAgentWait)) agentThread_.join();
  if (StopFunc stop = std::exchange(stopSignals_, {})) stop();
  closeSession();
  seams_.Exit(0);
}

// Repeated calls do nothing after the first. The flag is a plain bool because stopping_ settles
// whether the main or the control thread closes the session once both run.
void App::closeSession() {
  if (!sessionOpen_) return;
  sessionOpen_ = false;
  if (s_.close) s_.close();
}

// True means a relaunch is queued instead of showing the interface. Both readings must exist and
// differ: the same size with a new modification time counts as replaced, a file missing at either
// moment does not.
bool App::beforeShow() {
  auto now = seams_.Facts(self_);
  if (startFacts_ && now && !(*startFacts_ == *now)) {
    s_.log.Print("app: the program was replaced by another version; starting that one");
    Relaunch(bundle_);
    return true;
  }
  return false;
}

// The relaunch is queued only after the copy succeeded; on an error this copy keeps running where
// it is.
base::Error App::move() {
  auto moved = seams_.MoveBundle(bundle_, seams_.ApplicationsDir(env_.Home));
  if (!moved.ok()) return moved.error();
  s_.log.Printf("app: copied to {}; starting it from there", *moved);
  Relaunch(*moved);
  return {};
}

base::Error App::editRemoteApps() {
  std::shared_ptr<remote::File> rf = s_.remote;
  if (!rf) return base::Error::New("no remote settings");
  if (base::Error err = rf->EnsureExists(remote::DefaultApps()); err) return err;
  service::RunOutput r = seams_.RunTool("/usr/bin/open", {"-t", rf->Path()});
  if (r.err) return base::Error::WithCause(fmt::format("{} {}", r.err, r.output), r.err);
  return {};
}

// Both calls get !atLogin_ as their last argument: a process that launchd started is itself the
// job, and stopping or reloading it would end this app. Switching on is refused while
// translocated, since the LaunchAgent would point at a temporary path.
base::Error App::setAutostart(bool on) {
  if (!on) return seams_.RemoveAutostart(env_, !atLogin_);
  if (facts_.Translocated) {
    return base::Error::New("mets d'abord Orvel Agent dans le dossier Applications");
  }
  return seams_.InstallApp(env_, self_, !atLogin_);
}

// When a phase leaves early, run returns and the App destructor cleans up; after a normal shutdown
// the process ends inside Exit and this does not return.
int runApp(const std::string& self, const std::string& bundle, bool atLogin) {
  App app(self, bundle, atLogin, BuiltSettings(), DefaultAppSeams());
  return app.run();
}

}  // namespace orvel::app
