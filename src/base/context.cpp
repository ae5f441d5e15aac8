/*
 * Implements cancellation as shared ContextState objects: handles, cancel functions and hooks
 * point at the same state. Ending one goes through ContextState::cancel, which marks it done once,
 * wakes waiters and runs the hooks outside the lock. A child registers a hook with its parent that
 * passes the parent's error down, and removes it when it ends first. Deadlines are noticed either
 * by a caller that checks the state or by a timer thread that holds weak references.
 */
#include "base/context.h"
#include "base/thread.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orvel::base {
namespace detail {

using SteadyTime = std::chrono::steady_clock::time_point;

// mu guards the fields that change; cv is signalled both when done is set and when the hooks have
// finished, so waiters recheck their own condition. A child owns its parent, while the parent's
// hook holds the child weakly, which avoids a cycle. Ids start at 1, so 0 can mean no hook.
struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool background = false;
  bool done = false;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> hooks;
  std::uint64_t next_id = 1;
  bool running_hooks = false;
  std::thread::id hook_thread;
  std::shared_ptr<ContextState> parent;
  std::uint64_t parent_hook_id = 0;

  void cancel(const Error& why);
  bool check_done();  // also fires a passed deadline
  void remove_hook(std::uint64_t id);
};

namespace {

// One process-wide timer that ends contexts at their deadline, so that hooks (killing a child,
// aborting a transfer) run on time even when nobody polls. Its thread is joined when the timer
// goes at exit; a deadline set after that is still seen by whoever checks the context.
class DeadlineTimer {
 public:
  // The timer, or null once it has gone.
  static DeadlineTimer* Get() {
    static DeadlineTimer t;
    return gone_.load() ? nullptr : &t;
  }
  ~DeadlineTimer() {
    gone_.store(true);
    {
      // Setting stop_ under the lock keeps the loop from missing it between its check and its
      // wait.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  void Add(SteadyTime when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) return;
    q_.push(Entry{when, std::move(s)});
    if (!thread_.joinable()) thread_ = NamedThread("deadlines", [this] { loop(); });
    // The new entry may be due sooner than the one the loop is waiting for, so wake it to look
    // again.
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<ContextState> s;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = q_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      if (s) {
        // Hooks may create a context with a deadline, which calls Add and takes mu_, so cancel
        // runs unlocked.
        l.unlock();
        s->cancel(ErrDeadlineExceeded());
        s.reset();
        l.lock();
      }
    }
  }
  static inline std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// The first caller wins and sets err; later calls return at once. Hooks are moved out under the
// lock and run without it, because a child's hook locks this same mutex to read err. running_hooks
// and hook_thread let remove_hook wait for them.
void ContextState::cancel(const Error& why) {
  std::map<std::uint64_t, std::function<void()>> run;
  std::shared_ptr<ContextState> p;
  std::uint64_t pid = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    if (done || background) return;
    done = true;
    err = why;
    run.swap(hooks);
    running_hooks = true;
    hook_thread = std::this_thread::get_id();
    p = std::move(parent);
    pid = parent_hook_id;
  }
  cv.notify_all();
  for (auto& [id, f] : run) f();
  {
    std::lock_guard<std::mutex> l(mu);
    running_hooks = false;
  }
  cv.notify_all();
  // A cancelled child no longer needs its parent's notice.
  if (p && pid != 0) p->remove_hook(pid);
}

bool ContextState::check_done() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (done) return true;
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
  }
  cancel(ErrDeadlineExceeded());
  return true;
}

// A hook that drops its own handle comes here on the thread running the hooks; waiting there would
// never end, so only other threads wait.
void ContextState::remove_hook(std::uint64_t id) {
  std::unique_lock<std::mutex> l(mu);
  if (hooks.erase(id) > 0) return;
  // Not registered any more: it may be running right now on another thread; wait it out.
  if (running_hooks && hook_thread != std::this_thread::get_id()) {
    cv.wait(l, [&] { return !running_hooks; });
  }
}

}  // namespace detail

using detail::ContextState;

CancelHook::CancelHook(CancelHook&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
  if (this != &o) {
    if (state_ && id_ != 0) state_->remove_hook(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelHook::~CancelHook() {
  if (state_ && id_ != 0) state_->remove_hook(id_);
}

Context Context::Background() {
  static const std::shared_ptr<ContextState> bg = [] {
    auto s = std::make_shared<ContextState>();
    s->background = true;
    return s;
  }();
  return Context(bg);
}

bool Context::done() const { return state_ && state_->check_done(); }

Error Context::err() const {
  // done() also turns a passed deadline into an error, so err never lags behind the clock.
  if (!done()) return {};
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->err;
}

std::optional<std::chrono::steady_clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->deadline;
}

// Waits to the earlier of the two times: with d of 60 s and a deadline 10 s away, it wakes after
// 10 s, ends the context itself and returns true. The loop covers early wakes.
bool Context::wait_for(Duration d) const {
  if (!state_) return false;
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> l(state_->mu);
  for (;;) {
    if (state_->done) return true;
    auto now = std::chrono::steady_clock::now();
    auto limit = until;
    if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
    if (now >= limit) {
      if (state_->deadline && now >= *state_->deadline) {
        l.unlock();
        state_->cancel(ErrDeadlineExceeded());
        return true;
      }
      return false;
    }
    state_->cv.wait_until(l, limit);
  }
}

Error sleepCtx(const Context& ctx, Duration d) {
  if (ctx.wait_for(d)) return ctx.err();
  return {};
}

void Context::wait() const {
  while (!wait_for(std::chrono::hours(24))) {
  }
}

CancelHook Context::on_cancel(std::function<void()> hook) const {
  CancelHook h;
  if (!state_ || state_->background) return h;
  if (done()) {
    hook();
    return h;
  }
  {
    std::lock_guard<std::mutex> l(state_->mu);
    // The context may have ended since done() looked; its hooks have then been taken, and one
    // added now would never run.
    if (!state_->done) {
      h.state_ = state_;
      h.id_ = state_->next_id++;
      state_->hooks.emplace(h.id_, std::move(hook));
      return h;
    }
  }
  hook();
  return h;
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(ErrCanceled());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point when) {
  auto s = std::make_shared<ContextState>();
  auto ps = parent.state_;
  if (ps) {
    std::lock_guard<std::mutex> l(ps->mu);
    s->deadline = ps->deadline;
  }
  // max() stands for no deadline of its own. The earlier time wins: a child asking for 60 s under
  // a parent with 10 s left keeps the 10 s.
  if (when != std::chrono::steady_clock::time_point::max() &&
      (!s->deadline || when < *s->deadline)) {
    s->deadline = when;
  }
  if (ps && !ps->background) {
    std::weak_ptr<ContextState> weak = s;
    bool parent_done = false;
    Error perr;
    {
      std::lock_guard<std::mutex> l(ps->mu);
      // Checking done and adding the hook under one lock leaves no gap in which the parent's end
      // could be missed.
      if (ps->done) {
        parent_done = true;
        perr = ps->err;
      } else {
        std::uint64_t id = ps->next_id++;
        ps->hooks.emplace(id, [weak, ps_raw = ps.get()] {
          if (auto c = weak.lock()) {
            Error e;
            {
              std::lock_guard<std::mutex> l2(ps_raw->mu);
              e = ps_raw->err;
            }
            c->cancel(e);
          }
        });
        s->parent = ps;
        s->parent_hook_id = id;
      }
    }
    if (parent_done) s->cancel(perr);
  }
  if (s->deadline) {
    if (auto* timer = detail::DeadlineTimer::Get()) timer->Add(*s->deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, std::chrono::steady_clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

}  // namespace orvel::base
