// For tests: a clock that moves only when told to, or when its plain sleep is called.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/time.h"

namespace orvel::base::testing {

class FakeClock {
 public:
  explicit FakeClock(Time start = FromUnix(1'700'000'000)) : t_(start) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const {
    std::lock_guard<std::mutex> l(mu_);
    return t_;
  }
  void Advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    t_ += d;
  }
  NowFunc Func() {
    return [this] { return Now(); };
  }

  // A sleep without a context: records d, moves the clock by d, then calls onSleep (if set).
  std::function<void(Duration)> SleepFn() {
    return [this](Duration d) {
      {
        std::lock_guard<std::mutex> l(mu_);
        sleeps_.push_back(d);
        t_ += d;
      }
      if (onSleep) onSleep();
    };
  }
  // The durations SleepFn was called with, in order.
  std::vector<Duration> Sleeps() const {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  // Runs after each sleep of SleepFn (set it before the clock is used).
  std::function<void()> onSleep;

 private:
  mutable std::mutex mu_;
  Time t_;
  std::vector<Duration> sleeps_;
};

}  // namespace orvel::base::testing
