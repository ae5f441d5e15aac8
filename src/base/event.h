// A one-shot event: notified once, waited for by any number of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/time.h"

namespace orvel::base {

// Starts unnotified; Notify() sets it for good and wakes every waiter. Memory order: Notify() is
// a release and a Notified() or Wait() that returns true is an acquire, so what a thread wrote
// before Notify() is seen by every thread that has seen the event (a value set before it needs
// no lock of its own).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; later calls do nothing. Never blocks; any thread.
  void Notify();
  // Whether Notify() has been called. Never blocks.
  bool Notified() const { return notified_.load(std::memory_order_acquire); }
  // Waits until the event is notified, ctx ends or the timeout passes, whichever comes first;
  // true when notified (a notified event wins over an ended context).
  bool Wait(const Context& ctx = Context::Background(),
            std::optional<Duration> timeout = std::nullopt) const;

 private:
  std::atomic<bool> notified_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace orvel::base
