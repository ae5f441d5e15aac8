#include "base/event.h"

namespace orvel::base {

void Event::Notify() {
  {
    // Set under the lock so that a waiter between its check and its sleep cannot miss it.
    std::lock_guard<std::mutex> l(mu_);
    if (notified_.load(std::memory_order_relaxed)) return;
    notified_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool Event::Wait(const Context& ctx, std::optional<Duration> timeout) const {
  if (Notified()) return true;
  return WaitFor(mu_, cv_, ctx, timeout,
                 [this] { return notified_.load(std::memory_order_acquire); }) == Waited::kReady;
}

}  // namespace orvel::base
