// A capacity-one flag shared between threads: notify() never blocks, drain() takes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/time.h"

namespace orvel::base {

struct SignalState;

class Signal {
 public:
  Signal();  // copies share the same flag

  // Sets the flag if it is clear; never blocks. Runs the notify hooks on this thread.
  void notify() const;
  // Takes the flag without waiting; true when it was set.
  bool drain() const;

  enum class Woke { kSignal, kDone, kTimeout };
  // Waits for the flag (taking it), the context's end, or the timeout, whichever comes first.
  // A set flag wins over an ended context.
  Woke wait(const Context& ctx, std::optional<Duration> timeout = std::nullopt) const;

  // Keeps a notify hook registered; unregisters it when destroyed. After the destructor returns,
  // the hook is not running and will never run.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept;
    Hook& operator=(Hook&&) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();

   private:
    friend class Signal;
    std::shared_ptr<SignalState> s_;
    std::uint64_t id_ = 0;
  };
  // Runs `hook` on the notifying thread after every notify(), and once at once, on this thread,
  // when the flag is set already; so a hook may run for a flag that another taker has drained,
  // and takes the flag itself with drain(). Like a context's cancel hook, it ends a wait (cancels
  // a context, say) without a thread of its own. It must not block, notify this signal or drop
  // a hook of it. Keep the returned handle alive for as long as the hook may run.
  [[nodiscard]] Hook on_notify(std::function<void()> hook) const;

 private:
  std::shared_ptr<SignalState> s_;
};

}  // namespace orvel::base
