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
  // The context's end reaches the sleep through its hook, without a thread of its own; the flag
  // is per wait, so one waiter's context never ends another's wait.
  auto ended = std::make_shared<bool>(false);
  CancelHook hook = ctx.on_cancel([this, ended] {
    std::lock_guard<std::mutex> l(mu_);
    *ended = true;
    cv_.notify_all();
  });
  auto until = timeout
                   ? std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout)
                   : std::chrono::steady_clock::time_point::max();
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (notified_.load(std::memory_order_acquire)) return true;
    if (*ended) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    if (until == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(l);
    } else {
      cv_.wait_until(l, until);
    }
  }
}

}  // namespace orvel::base
