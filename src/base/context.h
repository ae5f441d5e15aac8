// Cancellation contexts: a cheap shared handle that its owner can cancel, optionally with a
// deadline. Children end with their parent. Every blocking call takes one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace orvel::base
