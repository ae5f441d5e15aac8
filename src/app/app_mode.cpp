#include "app/app_mode.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "app/entry.h"
#include "app/session.h"
#include "app/signals.h"
#include "app/terminal.h"
#include "base/signal.h"
#include "base/strings.h"
#include "macapp/placement.h"
#include "macapp/socket.h"
#include "macicon/icon.h"
#include "macsys/lock.h"
#include "macsys/service.h"
#include "macui/ui.h"
#include "measure/measure.h"
#include "store/state.h"

namespace orvel::app {

namespace {

struct FileFacts {
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

std::optional<FileFacts> readFacts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000 +
                    st.st_mtimespec.tv_nsec;
#else
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return FileFacts{st.st_size, ns};
}

// Everything the running app shares between its threads; lives until the process ends.
struct App {
  std::string self, bundle;
  bool atLogin = false;
  Session s;
  macsys::Env env;
  base::Context agentCtx = base::Context::Background();
  base::CancelFunc cancelAgent;
  base::Signal agentDone;
  std::mutex mu;
  std::unique_ptr<macapp::Listener> listener;  // guarded by mu
  std::once_flag shutdownOnce;
  std::atomic<bool> uiRunning{false};
  std::optional<FileFacts> startFacts;

  // The one way out; the first caller runs it, later calls wait for the process to end.
  void shutdown(std::function<void()> followUp) {
    bool ran = false;
    std::call_once(shutdownOnce, [&] {
      ran = true;
      s.log.Print("Orvel Agent stopping");
      cancelAgent();
      std::unique_ptr<macapp::Listener> l;
      {
        std::lock_guard<std::mutex> g(mu);
        l = std::move(listener);
      }
      if (l) l->Close();
      macsys::ReleaseLock();
      if (followUp) followUp();
      (void)agentDone.wait(base::Context::Background(), std::chrono::seconds(2));
      s.close();
      std::fflush(nullptr);
      // Other threads may still be running; end without running destructors under them.
      std::_Exit(0);
    });
    if (!ran) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }

  void quit() { shutdown({}); }

  void relaunch(const std::string& path) {
    shutdown([this, path] {
      macsys::RunOutput r = runTool("/usr/bin/open", {"-n", path});
      if (r.err) s.log.Printf("app: could not start {}: {} {}", path, r.err, r.output);
    });
  }
};

int failure(bool atLogin) { return atLogin ? 0 : 1; }

void warnOrPrint(const std::string& title, const std::string& message, const std::string& text) {
  if (base::Error e = macui::Warn(title, message); e) {
    std::fputs((text + "\n").c_str(), stderr);
  }
}

}  // namespace

int runApp(const std::string& self, const std::string& bundle, bool atLogin) {
  const Settings& settings = BuiltSettings();
  const char* kTitle = "Orvel Agent ne peut pas d\xC3\xA9marrer";
  if (auto missing = missingSettings(); !missing.empty()) {
    std::string msg = SettingsMessage(missing);
    warnOrPrint(kTitle, msg, msg);
    return failure(atLogin);
  }

  // Lives for the rest of the process: the shutdown ends the process from any thread.
  auto* app = new App();
  app->self = self;
  app->bundle = bundle;
  app->atLogin = atLogin;
  base::Signal statusChanged;
  auto sess = startSession(macsys::OpenURL, [statusChanged](const agent::Status&) {
    statusChanged.notify();
  }, "&for=mac");
  if (!sess.ok()) {
    warnOrPrint(kTitle, sess.error().message(),
                fmt::format("Orvel Agent cannot start: {}", sess.error()));
    return failure(atLogin);
  }
  app->s = std::move(*sess);
  Session& s = app->s;
  base::Logger log = s.log;

  auto env = macEnv();
  if (!env.ok()) {
    log.Printf("app: {}", env.error());
    s.close();
    return failure(atLogin);
  }
  app->env = *env;
  app->env.Logf = [log](std::string_view m) { log.Print(m); };
  const macsys::Env& e = app->env;

  auto st = store::File(base::JoinPath(s.dir, "agent.json")).Load();
  bool linked = st.ok() && st->Linked();

  macapp::StartFacts facts;
  facts.AtLogin = atLogin;
  facts.Translocated = macapp::Translocated(self);
  facts.InApplications = macapp::InApplications(bundle, e.Home);
  facts.AppInstalled = macsys::AppInstalled(e, self);
  facts.AgentInstalled = macsys::Installed(e);
  facts.AutostartOff = macsys::AutostartOff(e);
  facts.Linked = linked;
  macapp::StartPlan plan = macapp::PlanStart(facts);
  log.Printf("app: {}, {}; plan {}", bundle,
             atLogin ? "started by launchd at login" : "opened by the owner", plan.Text());

  if (plan.StopOther) {
    log.Print("app: the LaunchAgent runs another program; stopping it to take over");
    macsys::Stop(e);
  }

  auto held = macsys::SingleInstanceWait(s.dir, plan.LockWait);
  if (!held.ok()) {
    log.Printf("app: {}; carrying on", held.error());
  } else if (!*held) {
    if (atLogin) {
      log.Print("app: another copy is already running; this one leaves");
      s.close();
      return 0;
    }
    auto reply = macapp::Ask(s.dir, macapp::Request{false, settings.Version, self},
                             std::chrono::seconds(3));
    if (!reply.ok()) {
      log.Printf("app: another copy holds the lock and does not answer ({}); this one leaves",
                 reply.error());
      s.close();
      return 0;
    }
    if (*reply == macapp::ReplyOK) {
      log.Print("app: another copy is running; asked it to show itself");
      s.close();
      return 0;
    }
    log.Print("app: the running copy steps aside for this one");
    auto again = macsys::SingleInstanceWait(s.dir, std::chrono::seconds(10));
    if (!again.ok()) {
      log.Printf("app: {}; carrying on", again.error());
    } else if (!*again) {
      log.Print("app: the other copy did not go; this one leaves");
      s.close();
      return 0;
    }
  }

  if (plan.WriteLaunchAgent) {
    if (base::Error err = macsys::InstallApp(e, self, plan.LoadLaunchAgent); err) {
      log.Printf("app: could not set up the start with the Mac: {}", err);
    } else {
      log.Printf("app: the LaunchAgent now starts {} at login", self);
    }
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  app->agentCtx = ctx;
  app->cancelAgent = cancel;
  app->startFacts = readFacts(self);

  auto listener = macapp::Listen(
      s.dir,
      [app](const macapp::Request& r) {
        macapp::Reply reply = macapp::Decide(r, BuiltSettings().Version, app->self);
        if (reply == macapp::ReplyBye) {
          app->s.log.Printf("app: asked to step aside (quit {}, version {}, program {})", r.Quit,
                            base::Quote(r.Version), r.Program);
          std::thread([app] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            app->quit();
          }).detach();
        } else if (app->uiRunning.load()) {
          macui::Show();
        }
        return reply;
      },
      [log](std::string_view m) { log.Print(m); });
  if (!listener.ok()) {
    log.Printf("app: {} (a second copy will not be able to bring this one forward)",
               listener.error());
  } else {
    std::lock_guard<std::mutex> g(app->mu);
    app->listener = std::move(*listener);
  }

  // The watcher lives as long as the process; the shutdown never returns.
  new SignalWatcher([app](int) { std::thread([app] { app->quit(); }).detach(); });

  std::thread([app, linkNow = plan.LinkNow] {
    if (base::Error err = app->s.agent->Run(app->agentCtx, linkNow); err) {
      app->s.log.Printf("stopped: {}", err);
    }
    app->agentDone.notify();
  }).detach();

  std::string icon;
  if (auto png = macicon::MenuBarPNG(); png.ok()) {
    icon = *png;
  } else {
    log.Printf("menu bar: drawing the icon: {}", png.error());
  }
  std::string name = measure::MacComputerName(base::Context::Background());
  if (name.empty()) name = "Mac";

  macui::Options o;
  o.Icon = icon;
  o.OrvelURL = settings.OrvelURL;
  o.Agent = s.agent;
  o.Changed = statusChanged;
  o.MacName = name;
  o.OpenURL = macsys::OpenURL;
  std::shared_ptr<remote::File> rf = s.remote;
  o.RemoteEnabled = [rf] { return rf->Enabled(); };
  o.SetRemote = [rf](bool on) { return rf->SetEnabled(on); };
  o.EditRemoteApps = [rf]() -> base::Error {
    if (base::Error err = rf->EnsureExists("Calculator", "/System/Applications/Calculator.app", {});
        err) {
      return err;
    }
    macsys::RunOutput r = runTool("/usr/bin/open", {"-t", rf->Path()});
    if (r.err) return base::Error::WithCause(fmt::format("{} {}", r.err, r.output), r.err);
    return {};
  };
  o.AutostartEnabled = [app] { return macsys::Installed(app->env); };
  o.SetAutostart = [app](bool on) -> base::Error {
    if (!on) return macsys::RemoveAutostart(app->env, !app->atLogin);
    if (macapp::Translocated(app->self)) {
      return base::Error::New("mets d'abord Orvel Agent dans le dossier Applications");
    }
    return macsys::InstallApp(app->env, app->self, !app->atLogin);
  };
  o.Uninstall = [app]() -> base::Error {
    return app->atLogin ? macsys::UninstallSelf(app->env) : macsys::Uninstall(app->env);
  };
  o.TrashPath = facts.Translocated ? "" : bundle;
  o.LinkNow = plan.LinkNow;
  o.OfferMove = plan.OfferMove;
  o.Move = [app]() -> base::Error {
    auto moved = macapp::MoveBundle(app->bundle, macapp::ApplicationsDir(app->env.Home));
    if (!moved.ok()) return moved.error();
    app->s.log.Printf("app: copied to {}; starting it from there", *moved);
    std::string to = *moved;
    std::thread([app, to] { app->relaunch(to); }).detach();
    return {};
  };
  o.BeforeShow = [app] {
    auto now = readFacts(app->self);
    if (app->startFacts && now && !(*app->startFacts == *now)) {
      app->s.log.Print("app: the program was replaced by another version; starting that one");
      std::thread([app] { app->relaunch(app->bundle); }).detach();
      return true;
    }
    return false;
  };
  o.Quit = [app] { std::thread([app] { app->quit(); }).detach(); };
  o.Logf = [log](const std::string& m) { log.Print(m); };

  app->uiRunning.store(true);
  base::Error uiErr = macui::Run(o);
  app->uiRunning.store(false);
  log.Printf("menu bar: no icon ({}); running in the background without one", uiErr);
  (void)app->agentDone.wait(base::Context::Background());
  s.close();
  return 0;
}

}  // namespace orvel::app
