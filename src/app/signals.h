// Process-level signal handling: SIGINT and SIGTERM are taken by one watcher thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace orvel::app {

// Ignores SIGPIPE and SIGXFSZ and blocks SIGINT, SIGTERM (and the watcher's own wake-up signal) in the
// calling thread. Call first thing in main, before any thread starts, so every thread inherits
// the mask and only the watcher ever receives them.
void PrepareProcessSignals();

// Calls `on` with the signal number for every SIGINT or SIGTERM until Stop().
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

}  // namespace orvel::app
