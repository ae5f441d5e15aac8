#include "base/signal.h"

#include <condition_variable>
#include <mutex>

namespace orvel::base {

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::notify() const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->set = true;
  }
  s_->cv.notify_all();
}

bool Signal::drain() const {
  std::lock_guard<std::mutex> l(s_->mu);
  bool was = s_->set;
  s_->set = false;
  return was;
}

Signal::Woke Signal::wait(const Context& ctx, std::optional<Duration> timeout) const {
  auto s = s_;
  // Set under the signal's lock by the context's hook, so an end that comes at any moment is
  // seen before the next sleep and never lost.
  auto ended = std::make_shared<bool>(false);
  CancelHook hook = ctx.on_cancel([s, ended] {
    std::lock_guard<std::mutex> l(s->mu);
    *ended = true;
    s->cv.notify_all();
  });
  auto until = timeout
                   ? std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout)
                   : std::chrono::steady_clock::time_point::max();
  std::unique_lock<std::mutex> l(s->mu);
  for (;;) {
    if (s->set) {
      s->set = false;
      return Woke::kSignal;
    }
    if (*ended) return Woke::kDone;
    if (std::chrono::steady_clock::now() >= until) return Woke::kTimeout;
    if (until == std::chrono::steady_clock::time_point::max()) {
      s->cv.wait(l);
    } else {
      s->cv.wait_until(l, until);
    }
  }
}

}  // namespace orvel::base
