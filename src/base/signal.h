// A capacity-one flag shared between threads: notify() never blocks, drain() takes it.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/time.h"

namespace orvel::base {

class Signal {
 public:
  Signal();  // copies share the same flag

  // Sets the flag if it is clear; never blocks.
  void notify() const;
  // Takes the flag without waiting; true when it was set.
  bool drain() const;

  enum class Woke { kSignal, kDone, kTimeout };
  // Waits for the flag (taking it), the context's end, or the timeout, whichever comes first.
  // A set flag wins over an ended context.
  Woke wait(const Context& ctx, std::optional<Duration> timeout = std::nullopt) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace orvel::base
