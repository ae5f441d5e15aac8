#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/thread.h"

namespace orvel::agent {

namespace {

constexpr base::Duration kLookEvery = std::chrono::seconds(30);
constexpr base::Duration kSendSpacing = std::chrono::seconds(60);
constexpr std::size_t kBatch = 50;

}  // namespace

namespace detail {

// Sleep and wake as the sleep watch reports them, for the games loop's thread.
class SleepEvents {
 public:
  void push(bool asleep) {
    {
      std::lock_guard l(mu);
      events.push_back(asleep);
    }
    arrived.notify();
  }
  std::vector<bool> take() {
    std::lock_guard l(mu);
    return std::exchange(events, {});
  }
  const base::Signal& signal() const { return arrived; }

 private:
  std::mutex mu;
  std::vector<bool> events GUARDED_BY(mu);
  base::Signal arrived;
};

}  // namespace detail

std::size_t countClosed(const std::vector<games::Session>& sessions) {
  std::size_t n = 0;
  for (const auto& s : sessions) {
    if (!s.Open) n++;
  }
  return n;
}

base::Error Agent::sendSessions(const base::Context& ctx, const std::string& token,
                                games::Tracker& tracker, std::vector<games::Session> pending) {
  std::size_t from = 0;
  while (from < pending.size()) {
    std::size_t to = std::min(pending.size(), from + kBatch);
    std::vector<games::Session> batch(pending.begin() + static_cast<long>(from),
                                      pending.begin() + static_cast<long>(to));
    base::OrderedJson body = base::OrderedJson::array();
    for (const auto& s : batch) body.push_back(s);
    auto r = cfg.Server->GameSessionsReport(ctx, token, body);
    if (!r.ok()) return r.error();
    if (r->Status == "unknown") return base::Errorf("Orvel no longer knows this PC");
    if (r->Status != "ok") {
      return base::Errorf("machine_game_sessions_report: unexpected status {}",
                          base::QuoteForLog(r->Status));
    }
    tracker.Ack(batch);
    for (const auto& s : batch) {
      if (!s.Open) {
        cfg.Log.Printf("games: sent {}, {}", base::ForLog(s.Name),
                       base::FormatDuration(std::chrono::seconds(s.Seconds)));
      }
    }
    from = to;
  }
  return {};
}

namespace {

// Saves the sessions; a failure is logged unless the loop already says that it is failing.
void saveSessions(const Config& cfg, const games::Tracker& tracker, bool failing) {
  if (!cfg.GameStore) return;
  if (base::Error e = cfg.GameStore->Save(tracker.Saved()); e && !failing) {
    cfg.Log.Printf("games: could not save the sessions: {}", e);
  }
}

games::Tracker restoredTracker(const Config& cfg) {
  games::Saved saved;
  if (cfg.GameStore) {
    auto loaded = cfg.GameStore->Load();
    if (!loaded.ok()) {
      cfg.Log.Printf("games: could not read the saved sessions, starting afresh: {}",
                     loaded.error());
    } else {
      saved = std::move(*loaded);
    }
  }
  games::Tracker tracker = games::NewTracker();
  tracker.Restore(saved);
  return tracker;
}

// Logs what runs when it changed since the last look.
void logPlaying(const Config& cfg, const games::Tracker& tracker, std::string& lastListing) {
  std::vector<std::string> playing = tracker.Playing();
  std::string listing = base::Join(playing, ", ");
  if (listing == lastListing) return;
  if (listing.empty()) {
    cfg.Log.Print("games: nothing running");
  } else {
    // Each name is outside text of its own: cut one by one, so several games all show.
    for (auto& n : playing) n = base::ForLog(n);
    cfg.Log.Printf("games: running: {}", base::Join(playing, ", "));
  }
  lastListing = listing;
}

}  // namespace

// The wait before a look. With a sleep watch, a sleep or a wake cuts it short (or skips it when
// it came during the last look), and sleep is never play: what is open ends at its last
// sighting, before the machine sleeps and again at the wake (anything seen in between); looking
// starts afresh after the wake.
Agent::GamesWait Agent::waitForLook(const base::Context& ctx, detail::SleepEvents& sleeps,
                                    games::Tracker& tracker, bool failing) {
  if (!cfg.SleepWatch) {
    return base::Cancelled(gamesSleep(ctx, kLookEvery)) ? GamesWait::kStop : GamesWait::kLook;
  }
  if (!sleeps.signal().drain() && !waitOrNow(ctx, kLookEvery, gamesSleep, sleeps.signal())) {
    return GamesWait::kStop;
  }
  if (ctx.done()) return GamesWait::kStop;
  std::vector<bool> events = sleeps.take();
  if (events.empty()) return GamesWait::kLook;
  bool ended = false;
  for (bool asleep : events) {
    cfg.Log.Print(asleep ? "games: the machine is going to sleep" : "games: the machine woke up");
    ended = tracker.EndAll() || ended;
  }
  if (ended) saveSessions(cfg, tracker, failing);
  return events.back() ? GamesWait::kAgain : GamesWait::kLook;
}

void Agent::gamesLoop(const base::Context& ctx, std::string token) {
  games::Tracker tracker = restoredTracker(cfg);

  // The sleep watch runs beside the loop and ends with it.
  detail::SleepEvents sleeps;
  auto [watchCtx, stopWatch] = base::WithCancel(ctx);
  std::thread watching;
  if (cfg.SleepWatch) {
    watching = base::NamedThread("games sleep", [this, &sleeps, c = watchCtx] {
      base::Error e = cfg.SleepWatch->Watch(c, [&sleeps](bool asleep) { sleeps.push(asleep); });
      if (e && !c.done()) cfg.Log.Printf("games: not watching for sleep: {}", e);
    });
  }
  base::ScopeExit joinWatch([&, stop = stopWatch] {
    stop();
    if (watching.joinable()) watching.join();
  });

  bool failing = false;
  base::Time lastSend{};
  std::string lastListing = "?";
  for (;;) {
    GamesWait waited = waitForLook(ctx, sleeps, tracker, failing);
    if (waited == GamesWait::kStop) return;
    if (waited == GamesWait::kAgain) continue;
    auto running = cfg.Games->Running(ctx);
    if (ctx.done()) return;
    if (!running.ok()) {
      if (!failing) {
        cfg.Log.Printf("games: looking at the running programs failed: {}", running.error());
      }
      failing = true;
      continue;
    }
    base::Time now = cfg.Now();
    std::size_t before = countClosed(tracker.Pending());
    if (tracker.Observe(now, *running)) saveSessions(cfg, tracker, failing);
    logPlaying(cfg, tracker, lastListing);

    std::vector<games::Session> pending = tracker.Pending();
    if (pending.empty()) continue;
    std::size_t after = countClosed(pending);
    if (!base::IsZero(lastSend) && now - lastSend < kSendSpacing && (after <= before || failing)) {
      continue;
    }
    base::Error err = sendSessions(ctx, token, tracker, std::move(pending));
    lastSend = now;
    if (ctx.done()) return;
    if (!err) {
      // Not logged on purpose: the same sessions are saved again at the next change, and a save
      // that keeps failing is already logged there.
      if (cfg.GameStore) (void)cfg.GameStore->Save(tracker.Saved());
      failing = false;
      continue;
    }
    if (!failing) cfg.Log.Printf("games: sending the sessions failed (kept for later): {}", err);
    failing = true;
  }
}

}  // namespace orvel::agent
