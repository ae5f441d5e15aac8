// The agent: links this Mac to the owner's account and, while linked, reports to the service and
// runs the projects, games and commands loops beside the reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/signal.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "games/games.h"
#include "measure/measure.h"
#include "repos/repos.h"
#include "store/state.h"

namespace orvel::remote {
class RemoteControl;
class Audit;
}  // namespace orvel::remote

namespace orvel::agent {

struct Status;
namespace detail {
class SleepEvents;
}  // namespace detail

// What the agent talks to. Server, Measurer and Store are required; the rest may be left empty.
struct Config {
  std::shared_ptr<api::Server> Server;
  std::shared_ptr<measure::Measurer> Measurer;
  std::shared_ptr<store::StateStore> Store;
  base::Logger Log;       // discards when default
  std::string Version;    // the program's version
  std::string OrvelURL;   // the service's web address
  std::string LinkQuery;  // appended to the link page address, e.g. "&for=mac"
  std::string Hostname;   // the name under which this Mac asks to be linked
  std::function<base::Error(const std::string&)> OpenURL;  // does nothing when empty
  std::function<void(const Status&)> OnStatus;             // may be empty
  std::shared_ptr<repos::RepoScanner> Repos;               // absent: no projects loop
  std::shared_ptr<games::GameWatcher> Games;               // absent: no games loop
  std::shared_ptr<games::GameStore> GameStore;             // absent: sessions live in memory only
  std::shared_ptr<games::SleepWatch> SleepWatch;           // absent: the two-minute rule alone
  std::shared_ptr<remote::RemoteControl> Remote;  // absent: no commands loop, no remote specs
  std::shared_ptr<remote::Audit> Audit;           // the record of commands; absent: none kept
  base::SleepFunc Sleep;                          // sleepCtx when empty
  base::NowFunc Now;                              // the system clock when empty
};

enum Phase : int {
  PhaseInitial = -1,  // nothing published yet
  PhaseNotLinked = 0,
  PhaseLinking = 1,  // a link attempt started; no user code yet
  PhaseWaiting = 2,  // waiting for the owner to type the user code
  PhaseLinked = 3,   // the last report succeeded
  PhaseOffline = 4,  // the service could not be reached; retrying
};

// The published status.
struct Status {
  agent::Phase Phase = PhaseInitial;
  std::string Name;      // the service's name for this Mac, while linked
  std::string UserCode;  // the code to type, during a link attempt
  bool Pairing = false;  // a link attempt is under way

  // Linked, or linked but out of reach of the service.
  bool Linked() const;
  // The English one-line description (log and terminal).
  std::string Text() const;

  friend bool operator==(const Status&, const Status&) = default;
};

// Trimmed and upper-cased; an 8-byte code gets a "-" in the middle (ABCD-EFGH).
std::string FormatUserCode(std::string_view code);
// Whether a user code from the service is one a person can read and type: trimmed, 1 to 32 ASCII
// letters, digits or "-". Anything else makes the answer unreadable.
bool ValidUserCode(std::string_view code);
// The link page for a user code: web address (trailing "/" dropped), "/pc?code=", the formatted
// code escaped for a query, then query.
std::string LinkPageFor(std::string_view orvelURL, std::string_view code, std::string_view query);

// The agent's default sleep (see base/context.h).
using base::sleepCtx;

// Retry delays: 5 s, doubling up to 60 s; back to 5 s after reset().
class backoff {
 public:
  base::Duration wait();
  void reset() { next = {}; }

 private:
  base::Duration next{};
};

// The pause between reports for the service's "interval" (seconds): 10 s for 0 or less, else
// held to 1-60 s.
base::Duration reportInterval(std::int64_t n);
// The pause between projects looks after a successful report: 10 min for 0 or less, else held
// to 60 s - 1 h.
base::Duration reposInterval(std::int64_t n);

// Projects that fit one report of 256 KiB, and how many were left out.
std::pair<std::vector<repos::Repo>, std::size_t> fitReport(const std::vector<repos::Repo>& list);

// The number of ended sessions in a list.
std::size_t countClosed(const std::vector<games::Session>& sessions);

// 32 random bytes as unpadded URL-safe Base64 (43 characters).
base::Result<std::string> newDeviceCode();

class Agent {
 public:
  explicit Agent(Config cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The main loop; returns with no error once ctx is cancelled. A second call fails at once with
  // "agent already running".
  base::Error Run(const base::Context& ctx, bool linkNow);

  // Thread-safe and non-blocking, for the interface and the terminal.
  agent::Status Status() const;
  base::Time LastReport() const;
  void Link();
  void ScanNow();
  bool ReposEnabled() const;
  void RemoteChanged();
  void PokeRemote();
  // The link page for the current user code; empty without one.
  std::string LinkPage() const;

 private:
  friend struct AgentPeer;  // tests

  using stopFunc = std::function<void()>;

  std::string linkPage(const std::string& code) const;
  void setStatus(const agent::Status& s);
  void save();

  void pair(const base::Context& ctx);
  // One link attempt's state between its calls, and its two calls. Each gives whether the attempt
  // goes on (after attempt.wait); a failure to retry with the backoff is left in err.
  struct pairAttempt;
  bool pairStart(const base::Context& ctx, pairAttempt& a, base::Error& err);
  bool pairPoll(const base::Context& ctx, pairAttempt& a, base::Error& err);
  void reportLoop(const base::Context& ctx);
  base::OrderedJson withRemote(const measure::Specs& specs);

  stopFunc startLoop(const char* name, const base::Context& ctx, const std::string& token,
                     void (Agent::*loop)(const base::Context&, std::string));
  stopFunc startRepos(const base::Context& ctx, const std::string& token);
  stopFunc startGames(const base::Context& ctx, const std::string& token);
  stopFunc startRemote(const base::Context& ctx, const std::string& token);

  void reposLoop(const base::Context& ctx, std::string token);
  bool waitForScan(const base::Context& ctx, base::Duration d);

  void gamesLoop(const base::Context& ctx, std::string token);
  // What the games loop does after its wait: look, wait again (the machine went to sleep), stop.
  enum class GamesWait { kLook, kAgain, kStop };
  GamesWait waitForLook(const base::Context& ctx, detail::SleepEvents& sleeps,
                        games::Tracker& tracker, bool failing);
  base::Error sendSessions(const base::Context& ctx, const std::string& token,
                           games::Tracker& tracker, std::vector<games::Session> pending);

  void remoteLoop(const base::Context& ctx, std::string token);
  bool waitRemote(const base::Context& ctx, base::Duration d);
  void runCommand(const base::Context& ctx, const std::string& token, const std::string& id,
                  const std::string& kind, const base::RawJson& args);

  // A wait of d on sleep that a notify of now cuts short; false only when ctx ended.
  bool waitOrNow(const base::Context& ctx, base::Duration d, const base::SleepFunc& sleep,
                 const base::Signal& now);

  Config cfg;
  base::Signal link;
  base::Signal scanNow;
  base::SleepFunc reposSleep, gamesSleep, remoteSleep;
  base::Signal remoteNow;
  std::atomic<bool> specsStale{false};

  mutable std::mutex mu;
  agent::Status status GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  bool reposOn GUARDED_BY(mu) = false;
  base::Time lastReport GUARDED_BY(mu){};

  store::State state;      // Run's thread only
  bool specsSent = false;  // Run's thread only
};

// An agent with the defaults filled in.
std::unique_ptr<Agent> New(Config cfg);

}  // namespace orvel::agent
