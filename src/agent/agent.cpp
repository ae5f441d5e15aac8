#include "agent/agent.h"

#include <system_error>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"

namespace orvel::agent {

namespace {

// The user code as it may stand in a query: unreserved characters kept, the rest escaped.
std::string queryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned because a negative char would index outside kHex.
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: a space is 32, so 32 >> 4 is 2 and 32 & 15 is 0, which gives "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Agent::Agent(Config c) : cfg(std::move(c)) {
  // Calling an empty std::function throws, so the defaults let later code call these three without
  // a check.
  if (!cfg.OpenURL) cfg.OpenURL = [](const std::string&) { return base::Error{}; };
  if (!cfg.Sleep) cfg.Sleep = sleepCtx;
  if (!cfg.Now) cfg.Now = [] { return base::Now(); };
  // Copied after the default is set, so these are not left empty either.
  reposSleep = gamesSleep = remoteSleep = cfg.Sleep;
}

Agent::~Agent() = default;

std::unique_ptr<Agent> New(Config cfg) { return std::make_unique<Agent>(std::move(cfg)); }

base::Error Agent::Run(const base::Context& ctx, bool linkNow) {
  {
    std::lock_guard<std::mutex> l(mu);
    // Run does not clear started when it returns, so an agent whose Run ended, even with an error,
    // can't be run again.
    if (started) return base::Errorf("agent already running");
    started = true;
  }
  if (!cfg.Server || !cfg.Measurer || !cfg.Store) {
    return base::Errorf("agent: a server, a measurer and a state store are required");
  }
  auto loaded = cfg.Store->Load();
  if (!loaded.ok()) {
    cfg.Log.Printf("could not read the saved state, starting afresh: {}", loaded.error());
    state = store::State{};
  } else {
    state = *loaded;
  }
  bool pairNow = linkNow && !state.Linked();
  for (;;) {
    if (ctx.done()) return {};
    // When reportLoop returns, the state is looked at afresh: still linked means reporting again,
    // no longer linked means waiting for a request.
    if (state.Linked()) {
      reportLoop(ctx);
      continue;
    }
    if (pairNow) {
      pair(ctx);
      // Cleared whatever pair achieved, so a failed attempt is not repeated until someone asks
      // again.
      pairNow = false;
      continue;
    }
    setStatus({PhaseNotLinked, "", "", false});
    if (link.wait(ctx) == base::Signal::Woke::kSignal) pairNow = true;
  }
}

agent::Status Agent::Status() const {
  std::lock_guard<std::mutex> l(mu);
  return status;
}

base::Time Agent::LastReport() const {
  std::lock_guard<std::mutex> l(mu);
  return lastReport;
}

void Agent::Link() { link.notify(); }

void Agent::ScanNow() {
  bool on;
  {
    std::lock_guard<std::mutex> l(mu);
    on = reposOn;
  }
  // A request made while the projects loop is off is dropped, not kept for later.
  if (on) scanNow.notify();
}

bool Agent::ReposEnabled() const { return cfg.Repos != nullptr; }

void Agent::RemoteChanged() { remoteNow.notify(); }

void Agent::PokeRemote() { remoteNow.notify(); }

std::string Agent::LinkPage() const {
  std::string code = Status().UserCode;
  return code.empty() ? std::string() : linkPage(code);
}

std::string Agent::linkPage(const std::string& code) const {
  return LinkPageFor(cfg.OrvelURL, code, cfg.LinkQuery);
}

std::string LinkPageFor(std::string_view orvelURL, std::string_view code, std::string_view query) {
  return std::string(base::TrimRight(orvelURL, "/")) +
         "/pc?code=" + queryEscape(FormatUserCode(code)) + std::string(query);
}

void Agent::setStatus(const agent::Status& s) {
  bool changed;
  {
    std::lock_guard<std::mutex> l(mu);
    changed = !(status == s);
    status = s;
  }
  // The lock is released by now, so OnStatus may call Status() or LinkPage() without deadlock.
  if (!changed) return;
  cfg.Log.Printf("status: {}", base::ForLog(s.Text()));
  if (cfg.OnStatus) cfg.OnStatus(s);
}

void Agent::save() {
  if (base::Error e = cfg.Store->Save(state); e) cfg.Log.Printf("could not save the state: {}", e);
}

Agent::stopFunc Agent::startLoop(const char* name, const base::Context& ctx,
                                 const std::string& token,
                                 void (Agent::*loop)(const base::Context&, std::string)) {
  auto made = base::WithCancel(ctx);
  base::Context child = made.first;
  base::CancelFunc cancel = made.second;
  // std::function needs a copyable target and std::thread can't be copied, hence the shared
  // pointer.
  std::shared_ptr<std::thread> t;
  try {
    t = std::make_shared<std::thread>(
        base::NamedThread(name, [this, child, token, loop] { (this->*loop)(child, token); }));
  } catch (const std::system_error& e) {
    cfg.Log.Printf("could not start a background loop: {}", e.what());
    // The caller gets a stop function that does nothing, so a failed start needs no special
    // handling.
    return [] {};
  }
  // Cancel comes before join, or join would wait for a loop nobody told to end. Dropping this
  // function uncalled would destroy a joinable thread, which terminates the program.
  return [cancel, t] {
    cancel();
    if (t->joinable()) t->join();
  };
}

Agent::stopFunc Agent::startRepos(const base::Context& ctx, const std::string& token) {
  if (!cfg.Repos) return [] {};
  return startLoop("projects", ctx, token, &Agent::reposLoop);
}

Agent::stopFunc Agent::startGames(const base::Context& ctx, const std::string& token) {
  if (!cfg.Games) return [] {};
  return startLoop("games", ctx, token, &Agent::gamesLoop);
}

Agent::stopFunc Agent::startRemote(const base::Context& ctx, const std::string& token) {
  if (!cfg.Remote) return [] {};
  return startLoop("commands", ctx, token, &Agent::remoteLoop);
}

bool Agent::waitOrNow(const base::Context& ctx, base::Duration d, const base::SleepFunc& sleep,
                      const base::Signal& now) {
  auto [child, cancel] = base::WithCancel(ctx);
  {
    // A request cuts the sleep short by cancelling it, on the notifying thread. The hook goes
    // before this returns, so a request that comes after this wait stays pending for the next.
    base::Signal::Hook hook = now.on_notify([now, cancel = cancel] {
      if (now.drain()) cancel();
    });
    (void)sleep(child, d);
  }
  bool ended = ctx.done();
  cancel();
  return !ended;
}

}  // namespace orvel::agent
