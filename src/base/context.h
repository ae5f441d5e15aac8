// Cancellation contexts: a cheap shared handle that its owner can cancel, optionally with a
// deadline. Children end with their parent. Every blocking call takes one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace orvel::base {

namespace detail {
struct ContextState;
}

// Keeps a cancellation hook registered; unregisters it when destroyed. After the destructor
// returns, the hook is not running and will never run.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&&) noexcept;
  CancelHook& operator=(CancelHook&&) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook();

 private:
  friend class Context;
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // Whether the context has ended (cancelled, its deadline passed, or its parent ended).
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error err() const;
  // The deadline, if one was set on this context or a parent.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;

  // Sleeps for d or until the context ends. Returns true when the context ended first.
  bool wait_for(Duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs `hook` once when the context ends (at once, on this thread, if it already has). The hook
  // runs on whichever thread ends the context and must not block; keep the returned handle alive
  // for as long as the hook may run.
  [[nodiscard]] CancelHook on_cancel(std::function<void()> hook) const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithTimeout(const Context&, Duration);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&,
                                                           std::chrono::steady_clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context when called (idempotent, any thread). It does not cancel on destruction.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&,
                                                     std::chrono::steady_clock::time_point);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point when);

// Waits for d or until ctx ends: no error when the time ran out, the context's error otherwise.
// The default wherever a SleepFunc is injected.
Error sleepCtx(const Context& ctx, Duration d);
// Whether a sleep was cut short by its context, given what the sleep returned: an injected
// SleepFunc returns an error only then. `if (Cancelled(sleep(ctx, d))) return;`
inline bool Cancelled(const Error& slept) { return !slept.ok(); }

enum class Waited { kReady, kDone, kTimeout };
// Waits on cv, under mu, until ready() is true (it is called with mu held and may take what it
// found), ctx ends or the timeout passes, in that order of precedence. The end of ctx reaches the
// wait through a cancel hook, without a thread. mu must not be held by the caller.
template <class Ready>
Waited WaitFor(std::mutex& mu, std::condition_variable& cv, const Context& ctx,
               std::optional<Duration> timeout, Ready ready) {
  // Set under mu by the hook, so an end that comes at any moment is seen before the next sleep.
  bool ended = false;
  CancelHook hook = ctx.on_cancel([&] {
    std::lock_guard<std::mutex> l(mu);
    ended = true;
    cv.notify_all();
  });
  auto until = timeout
                   ? std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout)
                   : std::chrono::steady_clock::time_point::max();
  std::unique_lock<std::mutex> l(mu);
  for (;;) {
    if (ready()) return Waited::kReady;
    if (ended) return Waited::kDone;
    if (std::chrono::steady_clock::now() >= until) return Waited::kTimeout;
    if (until == std::chrono::steady_clock::time_point::max()) {
      cv.wait(l);
    } else {
      cv.wait_until(l, until);
    }
  }
}

}  // namespace orvel::base
