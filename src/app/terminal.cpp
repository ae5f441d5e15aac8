#include "app/terminal.h"

#include <unistd.h>

#include <cstdio>

#include "app/entry.h"
#include "app/session.h"
#include "app/signals.h"
#include "appmodel/socket.h"
#include "base/files.h"
#include "base/scope.h"
#include "base/strings.h"
#include "remote/audit.h"
#include "remote/settings.h"
#include "service/launchd_mac.h"
#include "service/single_instance.h"
#include "service/systemd_linux.h"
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

std::string linkPage(const std::string& code, const Texts& texts) {
  return agent::LinkPageFor(BuiltSettings().OrvelURL, code, texts.LinkQuery);
}

service::RunOutput runTool(const base::Context& parent, const std::string& program,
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

service::RunOutput runTool(const std::string& program, const std::vector<std::string>& args) {
  return runTool(base::Context::Background(), program, args);
}

base::Result<service::Env> macEnv() { return macEnv(base::Context::Background()); }

base::Result<service::Env> macEnv(const base::Context& ctx) {
  service::Env env;
  env.Home = base::HomeDir();
  if (env.Home.empty()) {
    return base::Wrapf(base::Error::New("$HOME is not defined"), "finding your home folder");
  }
  auto dir = store::Dir();
  if (!dir.ok()) return dir.error();
  env.Dir = *dir;
  // The base-directory rules ignore a relative value.
  std::string config = base::Getenv("XDG_CONFIG_HOME");
  env.ConfigHome =
      !config.empty() && config[0] == '/' ? config : base::JoinPath(env.Home, ".config");
  env.UID = static_cast<std::uint32_t>(::getuid());
  env.Run = [ctx](const base::Context& callerCtx, const base::Command& c) {
    // Ends with either context: the caller's limit or the command's own stop.
    auto [both, cancel] = base::WithCancel(ctx);
    base::CancelHook hook = callerCtx.on_cancel([cancel = cancel] { cancel(); });
    service::RunOutput out = runTool(both, c.name, c.args);
    cancel();
    return base::ProcessResult{out.output, out.err};
  };
  env.Sleep = [ctx](base::Duration d) { (void)ctx.wait_for(d); };
  env.Logf = [](std::string_view s) { line(base::EscapeControls(s)); };
  return env;
}

void askRunningAppToQuit(const std::string& dir) {
  auto reply = appmodel::Ask(dir, appmodel::Request{true, "", ""}, base::Duration::zero());
  if (!reply.ok() || *reply != appmodel::ReplyBye) return;
  auto held = service::SingleInstanceWait(dir, std::chrono::seconds(5));
  if (held.ok() && *held) service::ReleaseLock();
}

// The write happens before mu_ is taken, so LastSaveError() never waits for the disk. A later save
// that works clears an earlier error.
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
      print_(fmt::format(fmt::runtime(texts_->Linked), base::Quote(s.Name)));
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

// The stop text of the commands whose own texts give none.
void sayStopped() { errLine("Stopped."); }

int link(StopGuard& guard, const std::string& dir, const Texts& texts,
         const ServiceSteps& service) {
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
      [&texts](const std::string& code) { return linkPage(code, texts); },
      [&outcome, c = cancel](int o) {
        outcome.store(o);
        c();
      },
      [&saves] { return saves && saves->LastSaveError(); }, &texts);
  auto sess = startSession(
      service.openURL, [printer](const agent::Status& s) { (*printer)(s); }, texts.LinkQuery,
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
  line(texts.Linking);
  if (base::Error e = s.agent->Run(ctx, true); e) s.log.Printf("stopped: {}", e);
  switch (outcome.load()) {
    case 1: {
      // Linked: a stop from here on leaves the link in place.
      guard.SetStopText([] { line("\nStopped."); });
      if (guard.signalled()) return guard.Stopped();
      askRunningAppToQuit(s.dir);
      if (guard.signalled()) return guard.Stopped();
      if (auto env = macEnv(guard.ctx()); env.ok()) {
        if (base::Error e = service.restart(*env); e && !guard.signalled()) s.log.Printf("{}", e);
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

// The not-linked hint after an install.
void hintWhenNotLinked(const service::Env& env, const std::string& self, const Texts& texts) {
  auto st = loadState(env.Dir);
  if (!st.ok() || st->Linked()) return;
  std::fputs(fmt::format(fmt::runtime(texts.NotLinkedHint), base::Quote(self)).c_str(), stdout);
}

int install(StopGuard& guard, const std::string& self, bool inBundle, const Texts& texts,
            const ServiceSteps& service) {
  auto env = macEnv(guard.ctx());
  if (!env.ok()) {
    errLine(fmt::format("Orvel Agent cannot install itself: {}", env.error()));
    return 1;
  }
  if (self.empty()) {
    errLine("Orvel Agent cannot find itself.");
    return 1;
  }
  return service.install(guard, *env, self, inBundle, texts);
}

int uninstall(StopGuard& guard, const Texts& texts, const ServiceSteps& service) {
  auto env = macEnv(guard.ctx());
  if (!env.ok()) {
    errLine(fmt::format("Orvel Agent cannot remove itself: {}", env.error()));
    return 1;
  }
  askRunningAppToQuit(env->Dir);
  if (guard.signalled()) return guard.Stopped();
  return service.uninstall(guard, *env, texts);
}

int macInstall(StopGuard& guard, const service::Env& env, const std::string& self, bool inBundle,
               const Texts& texts) {
  base::Error err;
  if (inBundle) {
    if (base::Contains(self, "/AppTranslocation/")) {
      errLine("Move Orvel Agent to the Applications folder first, then run this again from there.");
      return 1;
    }
    askRunningAppToQuit(env.Dir);
    if (guard.signalled()) return guard.Stopped();
    err = service::InstallApp(env, self, true);
  } else {
    err = service::Install(env, self);
  }
  if (guard.signalled()) return guard.Stopped();
  if (err) {
    errLine(fmt::format("Orvel Agent could not set itself up to start by itself: {}", err));
    return 1;
  }
  line("Orvel Agent now starts by itself whenever you log in, and it is running now.");
  hintWhenNotLinked(env, self, texts);
  return 0;
}

int macUninstall(StopGuard& guard, const service::Env& env, const Texts& texts) {
  base::Error err = service::Uninstall(env);
  if (guard.signalled()) return guard.Stopped();
  if (err) {
    errLine(fmt::format("Orvel Agent could not remove everything: {}", err));
    return 1;
  }
  line(texts.Removed);
  if (auto [bundle, in] = BundleOf(selfPath()); in) {
    std::fputs(
        fmt::format("The app itself is still in {}: drag it to the Trash.\n", base::DirName(bundle))
            .c_str(),
        stdout);
  }
  line(texts.StillListed);
  return 0;
}

// Prints the audit file readably, oldest first, and whether its chain holds (exit 0) or where it
// breaks (exit 1).
int remoteLog(const std::string& path) {
  auto report = remote::ReadAudit(path);
  if (!report.ok()) {
    errLine(fmt::format("Orvel Agent could not read {}: {}", path, report.error()));
    return 1;
  }
  if (report->records == 0 && report->holds) {
    line(fmt::format("Nothing has been recorded yet in {}.", path));
    return 0;
  }
  for (const auto& l : report->lines) line(l);
  if (report->holds) {
    line(fmt::format("The record holds: {} line{}, each chained to the one before ({}).",
                     report->records, report->records == 1 ? "" : "s", path));
    return 0;
  }
  line(fmt::format("The record does not hold at line {}: {} ({}).", report->brokenAt, report->why,
                   path));
  return 1;
}

int linuxInstall(StopGuard& guard, const service::Env& env, const std::string& self, bool,
                 const Texts& texts) {
  askRunningAppToQuit(env.Dir);
  if (guard.signalled()) return guard.Stopped();
  auto done = service::InstallUnit(env, self);
  if (guard.signalled()) return guard.Stopped();
  if (!done.ok()) {
    errLine(
        fmt::format("Orvel Agent could not set itself up to start by itself: {}", done.error()));
    return 1;
  }
  line("Orvel Agent now starts by itself whenever you log in, and it is running now.");
  if (!done->lingering) {
    std::fputs(
        "It runs while you are logged in. To keep it running when you are not, run:\n"
        "    loginctl enable-linger\n",
        stdout);
  }
  hintWhenNotLinked(env, self, texts);
  return 0;
}

int linuxUninstall(StopGuard& guard, const service::Env& env, const Texts& texts) {
  base::Error err = service::UninstallUnit(env);
  if (guard.signalled()) return guard.Stopped();
  if (err) {
    errLine(fmt::format("Orvel Agent could not remove everything: {}", err));
    return 1;
  }
  line(texts.Removed);
  // The program stays where it was put; a copy in the state folder went with the other files.
  std::string self = selfPath();
  if (service::PackagedPlace(self) && base::DirName(base::CleanPath(self)) == "/usr/bin") {
    std::fputs(
        "The program itself belongs to its package. To remove it too, run:\n"
        "    sudo apt remove orvel-agent\n",
        stdout);
  } else if (!self.empty() && base::FileExists(self)) {
    std::fputs(fmt::format("The program itself is still in {}: delete it when you no longer need "
                           "it.\n",
                           self)
                   .c_str(),
               stdout);
  }
  line(texts.StillListed);
  return 0;
}

int remoteSwitch(StopGuard& guard, const std::string& arg, const Texts& texts) {
  auto dir = store::Dir();
  if (!dir.ok()) {
    errLine(fmt::format("Orvel Agent cannot find its folder: {}", dir.error()));
    return 1;
  }
  if (arg == "--remote-log") return remoteLog(base::JoinPath(*dir, remote::kAuditFile));
  remote::File file(base::JoinPath(*dir, "remote.json"));
  if (arg == "--remote-on") {
    base::Error e = file.SetEnabled(true);
    if (guard.signalled()) return guard.Stopped();
    if (e) {
      errLine(fmt::format("Orvel Agent could not turn remote control on: {}", e));
      return 1;
    }
    std::fputs(texts.RemoteOn, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (arg == "--remote-apps") {
    base::Error e = file.EnsureExists(remote::DefaultApps());
    if (guard.signalled()) return guard.Stopped();
    if (e) {
      errLine(fmt::format("Orvel Agent could not write {}: {}", file.Path(), e));
      return 1;
    }
    std::fputs(fmt::format(fmt::runtime(texts.RemoteApps), file.Path()).c_str(), stdout);
    std::fflush(stdout);
    if (texts.RemoteAppsOpener == nullptr) return 0;
    // The Mac's open takes -t for the text editor; the desktop's opener takes the file alone.
    std::vector<std::string> args{file.Path()};
    if (std::string_view(texts.RemoteAppsOpener) == "/usr/bin/open")
      args.insert(args.begin(), "-t");
    service::RunOutput r = runTool(guard.ctx(), texts.RemoteAppsOpener, args);
    if (guard.signalled()) return guard.Stopped();
    if (r.err) {
      std::fputs(fmt::format("It did not open ({} {}); open it with any text editor.\n",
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
  line(texts.RemoteOff);
  return 0;
}

// Runs one terminal command under SIGINT and SIGTERM: they stop it, it says so, and it ends with 1.
template <class F>
int guarded(std::function<void()> stopText, F body) {
  StopGuard guard(1, std::move(stopText));
  int status = body(guard);
  // A signal wins even over a body that has succeeded: if it returns 0 and the signal came just
  // before Finish(), the status becomes 1 and the stop text is printed. If the body already called
  // Stopped(), the text is not repeated. After Finish() the watcher no longer ends the process.
  if (guard.Finish()) status = guard.Stopped();
  return status;
}

}  // namespace

const ServiceSteps kMacService = {macInstall, macUninstall, service::Restart, service::OpenURL};
const ServiceSteps kLinuxService = {linuxInstall, linuxUninstall, service::RestartUnit,
                                    service::XdgOpenURL};

int runLink() {
  const Texts& texts = EditionTexts();
  auto dir = store::Dir();
  if (!dir.ok()) {
    errLine(fmt::format("Orvel Agent cannot start: {}", dir.error()));
    return 1;
  }
  if (auto st = loadState(*dir); st.ok() && st->Linked()) {
    line(fmt::format(fmt::runtime(texts.AlreadyLinked), base::Quote(st->Name)));
    return 0;
  }
  return guarded([&texts] { line(texts.LinkStopped); },
                 [&](StopGuard& g) { return link(g, *dir, texts, EditionService()); });
}

int runInstall(const std::string& self, bool inBundle) {
  return guarded(sayStopped, [&](StopGuard& g) {
    return install(g, self, inBundle, EditionTexts(), EditionService());
  });
}

int runUninstall() {
  return guarded(sayStopped,
                 [](StopGuard& g) { return uninstall(g, EditionTexts(), EditionService()); });
}

int runRemote(const std::string& arg) {
  return guarded(sayStopped, [&](StopGuard& g) { return remoteSwitch(g, arg, EditionTexts()); });
}

}  // namespace orvel::app
