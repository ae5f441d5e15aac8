// Process-level signal handling: SIGINT, SIGTERM and SIGHUP are taken by one watcher thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/time.h"

namespace orvel::app {

// Ignores SIGPIPE and SIGXFSZ and blocks SIGINT, SIGTERM, SIGHUP (and the watcher's own wake-up
// signal) in the calling thread. Call first thing in main, before any thread starts, so every
// thread inherits the mask and only the watcher ever receives them.
void PrepareProcessSignals();

// Calls `on` with the signal number for every SIGINT, SIGTERM or SIGHUP until Stop().
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int)> on);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Stops watching and joins the thread; idempotent.
  void Stop();

 private:
  std::function<void(int)> on_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// How long a mode may take to wind down after a signal before StopGuard ends the
// process itself; well inside the second that a person at the keyboard waits.
inline constexpr base::Duration kStopGrace = std::chrono::milliseconds(700);

// A mode's way out on SIGINT, SIGTERM and SIGHUP: the first signal cancels ctx() (which kills a
// tool being run) and, should the mode still be busy `grace` later, says the stop text and ends the
// process with `status`. The mode calls Stopped() to say it itself, and Finish() once done.
class StopGuard {
 public:
  StopGuard(int status, std::function<void()> stopText, base::Duration grace = kStopGrace);
  ~StopGuard();
  StopGuard(const StopGuard&) = delete;
  StopGuard& operator=(const StopGuard&) = delete;

  // Cancelled by the first signal.
  const base::Context& ctx() const { return ctx_; }
  bool signalled() const { return signalled_.load(); }
  // Replaces the stop text (a mode that only later has somewhere to say it).
  void SetStopText(std::function<void()> stopText);
  // Says the stop text unless it was said already; returns the guard's status.
  int Stopped();
  // The mode is done: the guard no longer ends the process. Returns whether a signal came. When
  // the guard is already ending the process, this never returns.
  bool Finish();

 private:
  StopGuard(int status, std::function<void()> stopText, base::Duration grace,
            std::pair<base::Context, base::CancelFunc> ctx);
  void onSignal();
  // The watcher is ending the process: nothing more of the calling thread may run.
  void holdForExit(std::unique_lock<std::mutex>& l);

  const int status_;
  const base::Duration grace_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> signalled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> stopText_;  // guarded by mu_
  bool said_ = false;               // guarded by mu_
  bool finished_ = false;           // guarded by mu_
  bool exiting_ = false;            // guarded by mu_
  SignalWatcher watcher_;           // last: it calls onSignal
};

}  // namespace orvel::app
