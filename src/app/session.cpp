#include "app/session.h"

#include <mutex>

#include "api/client.h"
#include "app/entry.h"
#include "app/signals.h"
#include "app/terminal.h"
#include "app/texts.h"
#include "base/files.h"
#include "base/strings.h"
#include "games/games.h"
#include "measure/measure.h"
#include "realtime/client.h"
#include "remote/remote.h"
#include "remote/system.h"
#include "repos/repos.h"
#include "service/launchd_mac.h"
#include "service/single_instance.h"
#include "store/dir.h"
#include "store/log_file.h"
#include "store/state.h"

namespace orvel::app {

namespace {

// The agent made last, for the remote-control object's poke that may come before it exists.
struct agentRef {
  std::mutex mu;
  // Weak, because the agent's config holds the remote-control object, whose OnPoke holds this
  // struct; a strong pointer could close that circle and keep them all alive.
  std::weak_ptr<agent::Agent> agent;
};

}  // namespace

base::Result<Session> startSession(OpenURLFunc openURL, StatusFunc onStatus,
                                   const std::string& linkQuery, StoreWrap wrapStore) {
  const Settings& settings = BuiltSettings();
  auto dir = store::Dir();
  if (!dir.ok()) return dir.error();
  if (base::Error e = base::MkdirAll(*dir, 0700); e) {
    return base::Wrapf(e.cause().ok() ? e : e.cause(), "creating {}", *dir);
  }
  auto logFile = store::OpenLog(base::JoinPath(*dir, "agent.log"));
  if (!logFile.ok()) return logFile.error();
  std::shared_ptr<store::LogFile> lf = *logFile;
  base::Logger log(lf);
  log.Printf("Orvel Agent {} starting (state in {})", settings.Version, *dir);

  // Games, first half: the watcher and what is installed.
  std::shared_ptr<games::Watcher> watcher = games::NewWatcher();
  {
    auto d = watcher->Describe();
    log.Printf("games: {} Steam librar{} with {} game(s), {} Epic game(s) installed",
               d.SteamLibraries, d.SteamLibraries == 1 ? "y" : "ies", d.SteamGames, d.EpicGames);
  }

  // Remote control, first half: settings file, system actions, live channel, options.
  auto remoteFile = std::make_shared<remote::File>(base::JoinPath(*dir, "remote.json"));
  auto ref = std::make_shared<agentRef>();
  remote::Options ropts;
  ropts.File = remoteFile;
  ropts.System = remote::NewSystem(log);
  ropts.Log = log;
  auto audit = std::make_shared<remote::Audit>(base::JoinPath(*dir, remote::kAuditFile));
  ropts.Audit = audit;
  ropts.Steam = [watcher] {
    std::vector<remote::SteamGame> out;
    for (const auto& m : watcher->SteamGames()) out.push_back({m.AppID, m.Name});
    return out;
  };
  ropts.OnPoke = [ref] {
    std::shared_ptr<agent::Agent> a;
    {
      std::lock_guard<std::mutex> l(ref->mu);
      a = ref->agent.lock();
    }
    if (a) a->PokeRemote();
  };
  auto channel = realtime::Client::New(settings.SupabaseURL, settings.AnonKey);
  if (!channel.ok()) {
    log.Printf("remote: no live channel (mouse and keyboard stay off): {}", channel.error());
  } else {
    (*channel)->Logf = [log](const std::string& line) { log.Print(line); };
    ropts.Listener = *channel;
  }
  if (auto rs = remoteFile->Load(); !rs.ok()) {
    // Off, as for any file that cannot be read; the log says why.
    log.Printf("remote: remote control stays off: {}", rs.error());
  } else if (rs->Enabled) {
    log.Print("remote: remote control from Orvel is allowed on this machine");
  }

  auto client = api::New(settings.SupabaseURL, settings.AnonKey);
  std::shared_ptr<measure::Measurer> collector = measure::NewCollector();
  std::shared_ptr<store::StateStore> stateFile =
      std::make_shared<store::File>(base::JoinPath(*dir, "agent.json"));
  if (wrapStore) stateFile = wrapStore(std::move(stateFile));
  std::string name = measure::MacComputerName(base::Context::Background());
  if (name.empty()) name = EditionTexts().DefaultName;

  auto scanner = std::make_shared<repos::Scanner>(repos::NewScanner(repos::DefaultRoots()));
  scanner->Log = log;
  auto sessions = std::make_shared<games::File>(base::JoinPath(*dir, "games.json"));
  std::shared_ptr<remote::Remote> rc = remote::Remote::New(std::move(ropts));

  agent::Config cfg;
  cfg.Server = client;
  cfg.Measurer = collector;
  cfg.Store = stateFile;
  cfg.Log = log;
  cfg.Version = settings.Version;
  cfg.OrvelURL = settings.OrvelURL;
  cfg.LinkQuery = linkQuery;
  cfg.Hostname = name;
  cfg.OpenURL = std::move(openURL);
  cfg.OnStatus = std::move(onStatus);
  cfg.Repos = scanner;
  cfg.Games = watcher;
  cfg.GameStore = sessions;
  cfg.SleepWatch = games::NewSleepWatch();
  cfg.Remote = rc;
  cfg.Audit = audit;
  auto a = std::make_shared<agent::Agent>(std::move(cfg));
  {
    std::lock_guard<std::mutex> l(ref->mu);
    ref->agent = a;
  }

  Session s;
  s.dir = *dir;
  s.log = log;
  s.close = [lf] { (void)lf->Close(); };
  s.agent = a;
  s.remote = remoteFile;
  return s;
}

int runBackground() {
  // Watching from the start, so that a signal during start-up also ends the process in time.
  StopGuard guard(0, {});
  auto sess = startSession(EditionService().openURL, {}, EditionTexts().LinkQuery);
  if (!sess.ok()) {
    fmt::print(stderr, "Orvel Agent cannot start: {}\n", sess.error());
    return 1;
  }
  Session& s = *sess;
  auto locked = service::SingleInstance(s.dir);
  if (!locked.ok()) {
    s.log.Printf("{}; carrying on", locked.error());
  } else if (!*locked) {
    s.log.Print("another copy is already running; exiting");
    s.close();
    return 0;
  }
  guard.SetStopText([log = s.log] { log.Print("Orvel Agent stopping"); });
  if (base::Error e = s.agent->Run(guard.ctx(), false); e) s.log.Printf("stopped: {}", e);
  (void)guard.Finish();
  s.log.Print("Orvel Agent stopping");
  s.close();
  return 0;
}

}  // namespace orvel::app
