#include "app/terminal.h"

#include <unistd.h>

#include <cstdio>

#include "app/entry.h"
#include "app/session.h"
#include "app/signals.h"
#include "base/files.h"
#include "base/scope.h"
#include "base/strings.h"
#include "macapp/socket.h"
#include "macsys/lock.h"
#include "macsys/service.h"
#include "remote/settings.h"
#include "store/dir.h"
#include "store/state.h"

namespace orvel::app {

namespace {

void line(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Error lines carry outside text (file names, service and tool answers) and none of their own
// controls: every control is escaped, as the log's lines are.
void errLine(const std::string& s) {
  std::fputs(base::EscapeControls(s).c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

base::Result<store::State> loadState(const std::string& dir) {
  return store::File(base::JoinPath(dir, "agent.json")).Load();
}

}  // namespace

std::string linkPage(const std::string& code) {
  return agent::LinkPageFor(BuiltSettings().OrvelURL, code, "&for=mac");
}

macsys::RunOutput runTool(const base::Context& parent, const std::string& program,
                          const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(20));
  base::ProcessOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.mergeStderr = true;
  base::ProcessResult r = base::RunProcess(ctx, o);
  cancel();
  return {std::string(base::TrimSpace(r.output)), r.err};
}

macsys::RunOutput runTool(const std::string& program, const std::vector<std::string>& args) {
  return runTool(base::Context::Background(), program, args);
}

base::Result<macsys::Env> macEnv() { return macEnv(base::Context::Background()); }

base::Result<macsys::Env> macEnv(const base::Context& ctx) {
  macsys::Env env;
  env.Home = base::HomeDir();
  if (env.Home.empty()) {
    return base::Wrapf(base::Error::New("$HOME is not defined"), "finding your home folder");
  }
  auto dir = store::Dir();
  if (!dir.ok()) return dir.error();
  env.Dir = *dir;
  env.UID = static_cast<std::uint32_t>(::getuid());
  env.Run = [ctx](const base::Context& callerCtx, const base::Command& c) {
    // Ends with either context: the caller's limit or the command's own stop.
    auto [both, cancel] = base::WithCancel(ctx);
    base::CancelHook hook = callerCtx.on_cancel([cancel = cancel] { cancel(); });
    macsys::RunOutput out = runTool(both, c.name, c.args);
    cancel();
    return base::ProcessResult{out.output, out.err};
  };
  env.Sleep = [ctx](base::Duration d) { (void)ctx.wait_for(d); };
  env.Logf = [](std::string_view s) { line(base::EscapeControls(s)); };
  return env;
}

void askRunningAppToQuit(const std::string& dir) {
  auto reply = macapp::Ask(dir, macapp::Request{true, "", ""}, base::Duration::zero());
  if (!reply.ok() || *reply != macapp::ReplyBye) return;
  auto held = macsys::SingleInstanceWait(dir, std::chrono::seconds(5));
  if (held.ok() && *held) macsys::ReleaseLock();
}

base::Error SaveWatch::Save(const store::State& s) {
  base::Error e = inner_->Save(s);
  std::lock_guard<std::mutex> l(mu_);
  last_ = e;
  return e;
}

base::Error SaveWatch::LastSaveError() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

void LinkPrinter::operator()(const agent::Status& s) {
  switch (s.Phase) {
    case agent::PhaseLinked:
      if (saveFailed_ && saveFailed_()) {
        finish_(3);
        return;
      }
      print_(fmt::format("\nLinked. This Mac now shows in Orvel as {}, under My machines.\n",
                         base::Quote(s.Name)));
      finish_(1);
      return;
    case agent::PhaseNotLinked:
      finish_(2);
      return;
    case agent::PhaseWaiting:
      // The agent takes no other code; a terminal shows nothing it could act on.
      if (!agent::ValidUserCode(s.UserCode) || s.UserCode == shown_) return;
      offlineSaid_.store(false);
      if (!shown_.empty()) print_("\nThat code ran out. Here is a new one.\n");
      shown_ = s.UserCode;
      print_(fmt::format("\n    Your code:  {}\n\n", agent::FormatUserCode(s.UserCode)));
      print_("In Orvel on your phone, open Settings, My machines, Add a PC, and type the code.\n");
      print_(
          "I am opening the same code in your browser too; if it does not open, this is the page:\n");
      print_(fmt::format("    {}\n\n", page_(s.UserCode)));
      print_("Waiting for you to type it. (Press Control-C to stop.)\n");
      return;
    case agent::PhaseOffline:
      if (s.Pairing && !offlineSaid_.exchange(true)) {
        print_("I cannot reach Orvel right now. I will keep trying.\n");
      }
      return;
    default:
      return;
  }
}

namespace {

constexpr const char* kLinkStopped =
    "\nStopped. This Mac is not linked yet; run the same line again when you are ready.";

// The stop text of the commands whose own texts give none.
void sayStopped() { errLine("Stopped."); }

int link(StopGuard& guard, const std::string& dir) {
  // The agent's run ends with a signal or with the status printer; what follows the run only
  // with a signal.
  auto [ctx, cancel] = base::WithCancel(guard.ctx());
  std::atomic<int> outcome{0};
  const std::string statePath = base::JoinPath(dir, "agent.json");
  std::shared_ptr<SaveWatch> saves;
  auto printer = std::make_shared<LinkPrinter>(
      [](const std::string& s) {
        std::fputs(s.c_str(), stdout);
        std::fflush(stdout);
      },
      linkPage,
      [&outcome, c = cancel](int o) {
        outcome.store(o);
        c();
      },
      [&saves] { return saves && saves->LastSaveError(); });
  auto sess = startSession(
      macsys::OpenURL, [printer](const agent::Status& s) { (*printer)(s); }, "&for=mac",
      [&saves](std::shared_ptr<store::StateStore> file) {
        saves = std::make_shared<SaveWatch>(std::move(file));
        return saves;
      });
  if (!sess.ok()) {
    if (guard.signalled()) return guard.Stopped();
    errLine(fmt::format("Orvel Agent cannot start: {}", sess.error()));
    return 1;
  }
  Session& s = *sess;
  base::ScopeExit closeSession{[&] { s.close(); }};
  line("Linking this Mac to Orvel.");
  if (base::Error e = s.agent->Run(ctx, true); e) s.log.Printf("stopped: {}", e);
  switch (outcome.load()) {
    case 1: {
      // Linked: a stop from here on leaves the link in place.
      guard.SetStopText([] { line("\nStopped."); });
      if (guard.signalled()) return guard.Stopped();
      askRunningAppToQuit(s.dir);
      if (guard.signalled()) return guard.Stopped();
      if (auto env = macEnv(guard.ctx()); env.ok()) {
        if (base::Error e = macsys::Restart(*env); e && !guard.signalled()) s.log.Printf("{}", e);
      }
      if (guard.signalled()) return guard.Stopped();
      return 0;
    }
    case 3:
      // Paired, but the next start would not know it: no success to report.
      errLine(fmt::format("Orvel Agent could not save the link in {}: {}", statePath,
                          saves->LastSaveError()));
      return 1;
    case 2:
      if (guard.signalled()) return guard.Stopped();
      line(
          "\nNobody typed the code in time, so nothing was linked. Run the same line again to get "
          "a new code.");
      return 1;
    default:
      return guard.Stopped();
  }
}

int install(StopGuard& guard, const std::string& self, bool inBundle) {
  auto env = macEnv(guard.ctx());
  if (!env.ok()) {
    errLine(fmt::format("Orvel Agent cannot install itself: {}", env.error()));
    return 1;
  }
  if (self.empty()) {
    errLine("Orvel Agent cannot find itself.");
    return 1;
  }
  base::Error err;
  if (inBundle) {
    if (base::Contains(self, "/AppTranslocation/")) {
      errLine("Move Orvel Agent to the Applications folder first, then run this again from there.");
      return 1;
    }
    askRunningAppToQuit(env->Dir);
    if (guard.signalled()) return guard.Stopped();
    err = macsys::InstallApp(*env, self, true);
  } else {
    err = macsys::Install(*env, self);
  }
  if (guard.signalled()) return guard.Stopped();
  if (err) {
    errLine(fmt::format("Orvel Agent could not set itself up to start by itself: {}", err));
    return 1;
  }
  line("Orvel Agent now starts by itself whenever you log in, and it is running now.");
  auto st = loadState(env->Dir);
  if (!st.ok() || st->Linked()) return 0;
  std::fputs(fmt::format("This Mac is not linked to Orvel yet. To link it, run:\n    {} --link\n",
                         base::Quote(self))
                 .c_str(),
             stdout);
  return 0;
}

int uninstall(StopGuard& guard) {
  auto env = macEnv(guard.ctx());
  if (!env.ok()) {
    errLine(fmt::format("Orvel Agent cannot remove itself: {}", env.error()));
    return 1;
  }
  askRunningAppToQuit(env->Dir);
  if (guard.signalled()) return guard.Stopped();
  base::Error err = macsys::Uninstall(*env);
  if (guard.signalled()) return guard.Stopped();
  if (err) {
    errLine(fmt::format("Orvel Agent could not remove everything: {}", err));
    return 1;
  }
  line(
      "Orvel Agent is removed from this Mac: it no longer starts by itself, and its files are "
      "gone.");
  if (auto [bundle, in] = BundleOf(selfPath()); in) {
    std::fputs(
        fmt::format("The app itself is still in {}: drag it to the Trash.\n", base::DirName(bundle))
            .c_str(),
        stdout);
  }
  line(
      "This Mac still shows in Orvel, under My machines. Open it there and choose Remove to take "
      "it off the list.");
  return 0;
}

int remoteSwitch(StopGuard& guard, const std::string& arg) {
  auto dir = store::Dir();
  if (!dir.ok()) {
    errLine(fmt::format("Orvel Agent cannot find its folder: {}", dir.error()));
    return 1;
  }
  remote::File file(base::JoinPath(*dir, "remote.json"));
  if (arg == "--remote-on") {
    base::Error e = file.SetEnabled(true);
    if (guard.signalled()) return guard.Stopped();
    if (e) {
      errLine(fmt::format("Orvel Agent could not turn remote control on: {}", e));
      return 1;
    }
    line("Remote control from Orvel is now allowed on this Mac.");
    line(
        "Anyone signed in to your Orvel account can put it to sleep, shut it down, change the "
        "volume, start the apps");
    line(
        "on your list, and use its mouse and keyboard. Turn it off with:  OrvelAgent --remote-off");
    line("For the mouse and keyboard, macOS also wants OrvelAgent added under System Settings,");
    line("Privacy & Security, Accessibility.");
    return 0;
  }
  if (arg == "--remote-apps") {
    base::Error e = file.EnsureExists("Calculator", "/System/Applications/Calculator.app", {});
    if (guard.signalled()) return guard.Stopped();
    if (e) {
      errLine(fmt::format("Orvel Agent could not write {}: {}", file.Path(), e));
      return 1;
    }
    std::fputs(fmt::format("The apps Orvel may start on this Mac are listed in:\n    {}\nOpening "
                           "it in TextEdit. Each entry has a \"name\" and a \"path\".\n",
                           file.Path())
                   .c_str(),
               stdout);
    std::fflush(stdout);
    macsys::RunOutput r = runTool(guard.ctx(), "/usr/bin/open", {"-t", file.Path()});
    if (guard.signalled()) return guard.Stopped();
    if (r.err) {
      std::fputs(
          fmt::format("It did not open ({} {}); open it with any text editor.\n",
                      base::EscapeControls(r.err.message()), base::ForLog(r.output))
              .c_str(),
          stderr);
    }
    return 0;
  }
  base::Error e = file.SetEnabled(false);
  if (guard.signalled()) return guard.Stopped();
  if (e) {
    errLine(fmt::format("Orvel Agent could not turn remote control off: {}", e));
    return 1;
  }
  line("Remote control from Orvel is now off on this Mac.");
  return 0;
}

// Runs one terminal command under SIGINT and SIGTERM: they stop it, it says so, and it ends with 1.
template <class F>
int guarded(std::function<void()> stopText, F body) {
  StopGuard guard(1, std::move(stopText));
  int status = body(guard);
  if (guard.Finish()) status = guard.Stopped();
  return status;
}

}  // namespace

int runLink() {
  auto dir = store::Dir();
  if (!dir.ok()) {
    errLine(fmt::format("Orvel Agent cannot start: {}", dir.error()));
    return 1;
  }
  if (auto st = loadState(*dir); st.ok() && st->Linked()) {
    line(fmt::format("This Mac is already linked to Orvel as {}.", base::Quote(st->Name)));
    return 0;
  }
  return guarded([] { line(kLinkStopped); }, [&](StopGuard& g) { return link(g, *dir); });
}

int runInstall(const std::string& self, bool inBundle) {
  return guarded(sayStopped, [&](StopGuard& g) { return install(g, self, inBundle); });
}

int runUninstall() {
  return guarded(sayStopped, [](StopGuard& g) { return uninstall(g); });
}

int runRemote(const std::string& arg) {
  return guarded(sayStopped, [&](StopGuard& g) { return remoteSwitch(g, arg); });
}

}  // namespace orvel::app
