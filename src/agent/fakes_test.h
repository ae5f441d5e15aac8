// Fakes of everything the agent talks to, a fake clock and a gated sleep, for this folder's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/signal.h"
#include "base/strings.h"
#include "base/testing/fake_clock.h"
#include "base/thread_annotations.h"
#include "remote/remote.h"

namespace orvel::agent {

// Reaches the agent's internals.
struct AgentPeer {
  // These accessors hand out references without taking a lock. A test may write through them while
  // no loop is running, and the agent has to outlive the reference.
  static store::State& state(Agent& a) { return a.state; }
  static bool& specsSent(Agent& a) { return a.specsSent; }
  static std::atomic<bool>& specsStale(Agent& a) { return a.specsStale; }
  // Each of these loops has a sleep of its own, so a test can replace one and leave the rest.
  // Replace it after New() and before the loop starts, as GamesRig does.
  static base::SleepFunc& reposSleep(Agent& a) { return a.reposSleep; }
  static base::SleepFunc& gamesSleep(Agent& a) { return a.gamesSleep; }
  static base::SleepFunc& remoteSleep(Agent& a) { return a.remoteSleep; }
  static base::Signal& link(Agent& a) { return a.link; }
  static base::Signal& scanNow(Agent& a) { return a.scanNow; }
  static base::Signal& remoteNow(Agent& a) { return a.remoteNow; }
  // Unlike the fields above, this one is copied under the agent's mutex, so it can be read while a
  // loop runs.
  static bool reposOn(Agent& a) {
    std::lock_guard<std::mutex> l(a.mu);
    return a.reposOn;
  }
  static const Config& cfg(Agent& a) { return a.cfg; }
  static std::string linkPage(Agent& a, const std::string& code) { return a.linkPage(code); }
  static void setStatus(Agent& a, const Status& s) { a.setStatus(s); }
  static void pair(Agent& a, const base::Context& ctx) { a.pair(ctx); }
  static void reportLoop(Agent& a, const base::Context& ctx) { a.reportLoop(ctx); }
  static void reposLoop(Agent& a, const base::Context& ctx, std::string t) { a.reposLoop(ctx, t); }
  // Runs on the calling thread and returns only once the loop sees its context end. The test has
  // to cancel from a hook that the loop reaches, or from another thread.
  static void gamesLoop(Agent& a, const base::Context& ctx, std::string t) { a.gamesLoop(ctx, t); }
  static void remoteLoop(Agent& a, const base::Context& ctx, std::string t) {
    a.remoteLoop(ctx, t);
  }
  static base::OrderedJson withRemote(Agent& a, const measure::Specs& s) { return a.withRemote(s); }
};

namespace fakes {

using namespace std::chrono_literals;

// Waits (in real time, for other threads, never for a program timer) until pred holds.
inline bool Eventually(const std::function<bool()>& pred) {
  // This is the real steady clock, so advancing the fake clock neither shortens nor extends the
  // ten seconds.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    // The deadline is looked at only after pred has failed, so pred runs at least once. It runs on
    // the caller's thread and must do its own locking for data that other threads write.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using Clock = base::testing::FakeClock;

// A sleep that the test drives. Each call is recorded; in auto mode it returns at once after
// advancing the clock, otherwise it waits until Release() or until its context ends ("cut").
class Sleeper {
 public:
  // A call leaves kWaiting once, for one of the other two, and doesn't change again after that.
  enum class End { kWaiting, kSlept, kCut };
  struct Call {
    base::Duration d;
    End end = End::kWaiting;
  };

  // The clock is not owned and may be null. Sleeps then end as usual but move no time.
  explicit Sleeper(Clock* clock, bool autoRelease = false) : clock_(clock), auto_(autoRelease) {}

  base::SleepFunc Func() {
    // The returned function keeps a pointer to this object, so the Sleeper must outlive every
    // agent that was given it.
    return [this](const base::Context& ctx, base::Duration d) { return sleep(ctx, d); };
  }

  // Waits until at least n calls were made; the n-th call's duration.
  base::Duration WaitCall(std::size_t n) {
    // n counts from 1, and 0 is not allowed because calls_[n - 1] would be out of range. After ten
    // real seconds without the call the test is marked as failed and gets -1.
    std::unique_lock<std::mutex> l(mu_);
    bool ok = cv_.wait_for(l, 10s, [&] { return calls_.size() >= n; });
    EXPECT_TRUE(ok) << "sleep call " << n << " never came";
    return ok ? calls_[n - 1].d : base::Duration(-1);
  }
  // Lets the oldest waiting call end as a full sleep.
  void Release() {
    // Waits for a sleep to release, so the test may call this before the loop has got there. The
    // sleeping thread advances the clock itself after waking, so the time may not have moved yet
    // when this returns.
    std::unique_lock<std::mutex> l(mu_);
    bool ok = cv_.wait_for(l, 10s, [&] { return waitingIndex() >= 0; });
    EXPECT_TRUE(ok) << "no sleep to release";
    if (!ok) return;
    // Marking the call takes it out of waitingIndex() at once. A second Release() therefore picks
    // the next call even if the first thread has not woken.
    calls_[static_cast<std::size_t>(waitingIndex())].end = End::kSlept;
    cv_.notify_all();
  }
  // The n-th call (1-based) once it has ended.
  End WaitEnd(std::size_t n) {
    // The end is recorded before the clock moves. After kSlept a test that needs the new time
    // still has to wait for something the loop does next.
    std::unique_lock<std::mutex> l(mu_);
    bool ok = cv_.wait_for(
        l, 10s, [&] { return calls_.size() >= n && calls_[n - 1].end != End::kWaiting; });
    EXPECT_TRUE(ok) << "sleep call " << n << " never ended";
    return ok ? calls_[n - 1].end : End::kWaiting;
  }
  std::vector<base::Duration> Durations() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<base::Duration> out;
    for (const auto& c : calls_) out.push_back(c.d);
    return out;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_.size();
  }

 private:
  // The caller must hold mu_. Calls are stored in the order they came, so the first one still
  // waiting is the oldest, and -1 means there is none.
  int waitingIndex() const {
    for (std::size_t i = 0; i < calls_.size(); i++) {
      if (calls_[i].end == End::kWaiting) return static_cast<int>(i);
    }
    return -1;
  }

  base::Error sleep(const base::Context& ctx, base::Duration d) {
    // An index is kept because other threads may append calls while this one sleeps. Nothing is
    // removed from calls_, so the index stays right.
    std::size_t i;
    {
      std::lock_guard<std::mutex> l(mu_);
      i = calls_.size();
      calls_.push_back({d});
      // Wakes WaitCall(), and also a Release() that came before the sleep did.
      cv_.notify_all();
    }
    // With an ended context even auto mode takes the waiting path below, so the call can end as
    // cut with ctx.err() and not as a full sleep.
    if (auto_ && !ctx.done()) {
      {
        std::lock_guard<std::mutex> l(mu_);
        calls_[i].end = End::kSlept;
        cv_.notify_all();
      }
      // The whole duration is added in one step after mu_ is released, so a loop that sleeps 30 s
      // ten times moves the clock by five minutes in almost no real time.
      if (clock_) clock_->Advance(d);
      return {};
    }
    // ctx.done() is never called under mu_: it may run this hook on the calling thread.
    auto cut = std::make_shared<bool>(false);
    // The flag is set under the mutex that the wait below uses. Without that, a cancel falling
    // between the wait's check and its block could be missed and the sleep would hang.
    base::CancelHook hook = ctx.on_cancel([this, cut] {
      std::lock_guard<std::mutex> g(mu_);
      *cut = true;
      cv_.notify_all();
    });
    End end;
    {
      std::unique_lock<std::mutex> l(mu_);
      // The condition is tested before blocking, so a release or a cancel that already happened is
      // seen at once.
      cv_.wait(l, [&] { return calls_[i].end != End::kWaiting || *cut; });
      // If a release and a cancel both arrive before this thread wakes, the release wins and the
      // call counts as slept.
      if (calls_[i].end == End::kWaiting) calls_[i].end = End::kCut;
      end = calls_[i].end;
      // Wakes a WaitEnd() that is waiting for this call to be cut.
      cv_.notify_all();
    }
    if (end == End::kSlept) {
      // Only a full sleep moves the clock. A cut one leaves the time as it was.
      if (clock_) clock_->Advance(d);
      return {};
    }
    return ctx.err();
  }

  Clock* clock_;
  bool auto_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Call> calls_;
};

// Collects the log's messages (without their stamps).
class LogLines {
 public:
  // The logger keeps a pointer to this object, which must outlive whatever logs through it.
  base::Logger Logger() {
    return base::Logger::ToFunction([this](std::string_view line) {
      // The first 20 characters are the stamp. The min keeps a shorter line from making substr
      // throw, and such a line becomes an empty message.
      std::string m(line.substr(std::min<std::size_t>(20, line.size())));
      // The line break is dropped so that tests can compare whole messages.
      if (!m.empty() && m.back() == '\n') m.pop_back();
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(m);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Counts lines, not occurrences, so a line that holds the part twice adds one.
  std::size_t Count(std::string_view part) {
    std::lock_guard<std::mutex> l(mu_);
    std::size_t n = 0;
    for (const auto& s : lines_) n += base::Contains(s, part) ? 1 : 0;
    return n;
  }
  // Count() takes the mutex, so it must not be held here as well.
  bool Has(std::string_view part) { return Count(part) > 0; }
  std::string Dump() {
    std::lock_guard<std::mutex> l(mu_);
    return base::Join(lines_, "\n");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The service. Each operation runs its handler (a plain "ok"-style answer when empty) and is
// recorded. Handlers run without the lock held.
class Server : public api::Server {
 public:
  struct ReportCall {
    std::string token;
    base::OrderedJson sample;
    // Empty when the report carried no specs, which differs from specs that are an empty object.
    std::optional<base::OrderedJson> specs;
    std::string version;
  };
  struct Finish {
    std::string id;
    bool ok;
    base::OrderedJson result;
  };

  // These run on the thread of the caller and are read without the lock. Set them before a loop
  // starts.
  std::function<base::Result<api::PairAnswer>(const base::Context&)> onPairStart, onPairPoll;
  std::function<base::Result<api::ReportAnswer>(const base::Context&)> onReport;
  std::function<base::Result<api::ReposAnswer>(const base::Context&, const base::OrderedJson&)>
      onRepos;
  std::function<base::Result<api::GamesAnswer>(const base::Context&, const base::OrderedJson&)>
      onGames;
  std::function<base::Result<api::CommandsAnswer>(const base::Context&)> onTake;
  std::function<base::Result<api::FinishAnswer>(const base::Context&, const Finish&)> onFinish;

  base::Result<api::FinishAnswer> CommandsFinish(const base::Context& ctx, const std::string&,
                                                 const std::string& id, bool ok,
                                                 const base::OrderedJson& result) override {
    // Each operation records its call before the handler runs. A handler can therefore see its own
    // call in the records, and a call that it answers with an error is recorded too.
    Finish f{id, ok, result};
    record([&] { finishes.push_back(f); });
    return onFinish ? onFinish(ctx, f) : api::FinishAnswer{"ok"};
  }
  base::Result<api::CommandsAnswer> CommandsTake(const base::Context& ctx,
                                                 const std::string&) override {
    record([&] { takes++; });
    return onTake ? onTake(ctx) : api::CommandsAnswer{"ok", 0, {}};
  }
  base::Result<api::GamesAnswer> GameSessionsReport(const base::Context& ctx, const std::string&,
                                                    const base::OrderedJson& sessions) override {
    record([&] { games.push_back(sessions); });
    return onGames ? onGames(ctx, sessions) : api::GamesAnswer{"ok"};
  }
  base::Result<api::PairAnswer> PairPoll(const base::Context& ctx,
                                         const std::string& code) override {
    record([&] { polls.push_back(code); });
    // The default answer keeps a pairing waiting until a test sets onPairPoll.
    return onPairPoll ? onPairPoll(ctx) : api::PairAnswer{"pending"};
  }
  base::Result<api::PairAnswer> PairStart(const base::Context& ctx, const std::string& code,
                                          const std::string& name, const base::OrderedJson& specs,
                                          const std::string& version) override {
    record([&] {
      // Only the codes are kept for every call. The name, specs and version are those of the
      // latest one.
      starts.push_back(code);
      startName = name;
      startSpecs = specs;
      startVersion = version;
    });
    return onPairStart ? onPairStart(ctx) : api::PairAnswer{"pending", "abcdefgh"};
  }
  base::Result<api::ReportAnswer> Report(const base::Context& ctx, const std::string& token,
                                         const base::OrderedJson& sample,
                                         const std::optional<base::OrderedJson>& specs,
                                         const std::string& version) override {
    record([&] { reports.push_back({token, sample, specs, version}); });
    return onReport ? onReport(ctx) : api::ReportAnswer{"ok", 0};
  }
  base::Result<api::ReposAnswer> ReposReport(const base::Context& ctx, const std::string&,
                                             const base::OrderedJson& list) override {
    record([&] { repos.push_back(list); });
    return onRepos ? onRepos(ctx, list) : api::ReposAnswer{"ok", 0};
  }

  // The return type is a plain auto, so the result is copied while the lock is held and stays
  // valid afterwards. f must not call locked() or an operation of this server, because the mutex
  // can't be taken twice by one thread.
  template <class F>
  auto locked(F f) {
    std::lock_guard<std::mutex> l(mu);
    return f();
  }

  std::mutex mu;
  // Guarded by mu (read them through locked() while loops run).
  std::vector<std::string> starts, polls;
  std::string startName, startVersion;
  base::OrderedJson startSpecs;
  std::vector<ReportCall> reports;
  std::vector<base::OrderedJson> repos, games;
  std::vector<Finish> finishes;
  int takes = 0;

 private:
  // The lock is gone when this returns, which is what lets a handler use locked().
  template <class F>
  void record(F f) {
    std::lock_guard<std::mutex> l(mu);
    f();
  }
};

class Measurer : public measure::Measurer {
 public:
  measure::Sample Sample(const base::Context&) override {
    measure::Sample s;
    // The uptime doubles as the sample's number, so a test can tell from a report which sample it
    // carries.
    s.Uptime = ++samples;
    if (onSample) onSample(static_cast<int>(*s.Uptime));
    return s;
  }
  measure::Specs Specs(const base::Context&) override {
    specs++;
    measure::Specs s;
    s.Hostname = "mac";
    s.Cores = 8;
    return s;
  }
  std::function<void(int)> onSample;  // with the sample's number (from 1)
  // Atomic because the test may read them while a loop on another thread raises them.
  std::atomic<int> samples{0}, specs{0};
};

class Store : public store::StateStore {
 public:
  base::Result<store::State> Load() override {
    std::lock_guard<std::mutex> l(mu);
    if (loadError) return loadError;
    return state;
  }
  base::Error Save(const store::State& s) override {
    std::lock_guard<std::mutex> l(mu);
    // Attempts are recorded even if they fail, but a failed save leaves state as it was, so the
    // next Load() gives the older one.
    saves.push_back(s);
    if (saveError) return saveError;
    state = s;
    return {};
  }
  std::mutex mu;
  store::State state;
  base::Error loadError, saveError;
  std::vector<store::State> saves;
};

class Scanner : public repos::RepoScanner {
 public:
  base::Result<std::vector<repos::Repo>> Scan(const base::Context& ctx) override {
    // Raised before the handler, so onScan can read the number of its own scan.
    scans++;
    if (onScan) return onScan(ctx);
    return std::vector<repos::Repo>{};
  }
  std::function<base::Result<std::vector<repos::Repo>>(const base::Context&)> onScan;
  std::atomic<int> scans{0};
};

class Watcher : public games::GameWatcher {
 public:
  base::Result<std::vector<games::Game>> Running(const base::Context& ctx) override {
    // Counted before the handler runs. GamesRig depends on this to know which look it is
    // answering.
    looks++;
    // The handler replaces the stored list and runs without the lock, so it may call Set().
    if (onRunning) return onRunning(ctx);
    std::lock_guard<std::mutex> l(mu);
    return games;
  }
  void Set(std::vector<games::Game> g) {
    std::lock_guard<std::mutex> l(mu);
    games = std::move(g);
  }
  std::function<base::Result<std::vector<games::Game>>(const base::Context&)> onRunning;
  std::atomic<int> looks{0};
  std::mutex mu;
  std::vector<games::Game> games;
};

class GameStore : public games::GameStore {
 public:
  base::Result<games::Saved> Load() override {
    std::lock_guard<std::mutex> l(mu);
    if (loadError) return loadError;
    return saved;
  }
  base::Error Save(const games::Saved& s) override {
    std::lock_guard<std::mutex> l(mu);
    saves++;
    // Unlike Store, this takes the new value even when it returns saveError, so Get() shows what
    // the loop tried to save.
    saved = s;
    return saveError;
  }
  games::Saved Get() {
    std::lock_guard<std::mutex> l(mu);
    return saved;
  }
  std::mutex mu;
  games::Saved saved;
  base::Error loadError, saveError;
  int saves = 0;
};

// A sleep watch the test drives: Emit reaches the games loop as the system's signal would.
class SleepWatch : public games::SleepWatch {
 public:
  base::Error Watch(const base::Context& ctx, std::function<void(bool)> onSleep) override {
    if (fail) return fail;
    {
      std::lock_guard<std::mutex> l(mu);
      cb = std::move(onSleep);
      cv.notify_all();
    }
    (void)base::Signal().wait(ctx);  // until the loop ends
    std::lock_guard<std::mutex> l(mu);
    cb = nullptr;
    return {};
  }
  // Waits (at most 10 s) for the loop to watch, then reports a sleep (true) or a wake.
  void Emit(bool asleep) {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return cb != nullptr; })) << "nobody watches";
    cb(asleep);
  }
  base::Error fail;  // Watch fails at once with it

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::function<void(bool)> cb;
};

class Remote : public remote::RemoteControl {
 public:
  void Close() override { closed++; }
  std::pair<remote::Info, std::optional<remote::NetInfo>> Describe() override {
    remote::Info i;
    i.Enabled = enabled;
    i.Caps.OS = "macOS";
    std::optional<remote::NetInfo> n;
    // The network part is there only while withNet is set. The flags are atomic, so a test can
    // flip them while a loop is running.
    if (withNet) n = remote::NetInfo{"aa:bb:cc:dd:ee:ff", "192.168.1.255", "en0"};
    return {i, n};
  }
  bool Enabled() override { return enabled; }
  base::Result<remote::Result> Handle(const base::Context& ctx, const std::string& kind,
                                      const base::RawJson& args) override {
    {
      std::lock_guard<std::mutex> l(mu);
      // Stored as the kind, a space and the raw text of the arguments, before the handler can
      // fail.
      handled.push_back(kind + " " + args.text);
    }
    if (onHandle) return onHandle(ctx, kind);
    return remote::Result{};
  }
  bool SessionActive() override { return active; }
  std::vector<std::string> Handled() {
    std::lock_guard<std::mutex> l(mu);
    return handled;
  }

  std::atomic<bool> enabled{false}, active{false}, withNet{false};
  std::atomic<int> closed{0};
  std::function<base::Result<remote::Result>(const base::Context&, const std::string&)> onHandle;
  std::mutex mu;
  std::vector<std::string> handled;
};

// An agent over fakes, with the clock and the sleeps wired.
struct Rig {
  Clock clock;
  LogLines log;
  // The fakes are shared with the config, so a test can inspect them and change their handlers
  // after the agent was made.
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<Measurer> measurer = std::make_shared<Measurer>();
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::mutex statusMu;
  std::vector<Status> statuses GUARDED_BY(statusMu);
  std::vector<std::string> opened GUARDED_BY(statusMu);

  // Each call gives a new Config over the same fakes, so two agents from one rig share their
  // records. Sleep and the optional parts, such as Repos, Games and GameStore, are left for the
  // test to fill in. The callbacks point to this rig, which must outlive the agent and stay where
  // it is.
  Config Base() {
    Config c;
    c.Server = server;
    c.Measurer = measurer;
    c.Store = store;
    c.Log = log.Logger();
    c.Version = "1.2.3";
    c.OrvelURL = "https://orvel.example/";
    c.LinkQuery = "&for=mac";
    c.Hostname = "Studio";
    c.Now = clock.Func();
    // May come on the agent's thread, hence the mutex. It is held just for the append.
    c.OnStatus = [this](const Status& s) {
      std::lock_guard<std::mutex> l(statusMu);
      statuses.push_back(s);
    };
    c.OpenURL = [this](const std::string& url) {
      std::lock_guard<std::mutex> l(statusMu);
      opened.push_back(url);
      return base::Error{};
    };
    return c;
  }
  std::vector<Status> Statuses() {
    std::lock_guard<std::mutex> l(statusMu);
    return statuses;
  }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> l(statusMu);
    return opened;
  }
};

// Runs f on a thread joined at destruction.
class Background {
 public:
  // The thread starts here, so everything f uses must already be built.
  explicit Background(std::function<void()> f) : t_(std::move(f)) {}
  // Destroying a std::thread that is still joinable ends the program, so it is joined first. This
  // blocks until f returns, and whatever keeps f running has to be stopped before.
  ~Background() { Join(); }
  void Join() {
    // The check makes a repeated Join() harmless.
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

// The games loop with a sleep watch and a sleep the test releases look by look, on a thread.
struct SleepRig : Rig {
  Sleeper sleeper{&clock};
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
  std::shared_ptr<SleepWatch> fake = std::make_shared<SleepWatch>();
  std::shared_ptr<games::SleepWatch> sleepWatch = fake;
  std::shared_ptr<games::GameStore> gameStore = std::make_shared<GameStore>();
  std::unique_ptr<Agent> agent;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::thread loop;
  base::Time t0 = clock.Now();

  void Start() {
    auto c = Base();
    c.Games = watcher;
    c.GameStore = gameStore;
    c.SleepWatch = sleepWatch;
    agent = New(c);
    AgentPeer::gamesSleep(*agent) = sleeper.Func();
    loop = std::thread([this] { AgentPeer::gamesLoop(*agent, ctx.first, "dc"); });
  }
  // Lets waits from..to (1-based) run their 30 s, so their looks happen.
  void Looks(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i <= to; i++) {
      sleeper.WaitCall(i);
      sleeper.Release();
    }
  }
  ~SleepRig() {
    ctx.second();
    if (loop.joinable()) loop.join();
  }
};

// Every session sent, as "name open|ended seconds started_at".
inline std::vector<std::string> SendsOf(const Server& server) {
  std::vector<std::string> out;
  for (const auto& body : server.games) {
    for (const auto& s : body) {
      out.push_back(fmt::format(
          "{} {} {} {}", s["name"].get<std::string>(), s["open"].get<bool>() ? "open" : "ended",
          s["seconds"].get<std::int64_t>(), s["started_at"].get<std::string>()));
    }
  }
  return out;
}

}  // namespace fakes
}  // namespace orvel::agent
