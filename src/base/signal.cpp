#include "base/signal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace orvel::base {

struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;  // guarded by mu (waited on through a unique_lock)
  // Hooks run with hookMu held, so that unregistering one waits out a run of it.
  std::mutex hookMu;
  std::map<std::uint64_t, std::function<void()>> hooks GUARDED_BY(hookMu);
  std::uint64_t nextHook GUARDED_BY(hookMu) = 1;
  std::atomic<bool> hooked{false};  // some hook is registered: notify need not look otherwise

  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> l(hookMu);
    hooks.erase(id);
    hooked.store(!hooks.empty());
  }
};

Signal::Signal() : s_(std::make_shared<SignalState>()) {}

void Signal::notify() const {
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->set = true;
  }
  s_->cv.notify_all();
  if (!s_->hooked.load()) return;
  std::lock_guard<std::mutex> l(s_->hookMu);
  for (auto& [id, hook] : s_->hooks) hook();
}

bool Signal::drain() const {
  std::lock_guard<std::mutex> l(s_->mu);
  bool was = s_->set;
  s_->set = false;
  return was;
}

Signal::Hook Signal::on_notify(std::function<void()> hook) const {
  Hook h;
  {
    std::lock_guard<std::mutex> l(s_->hookMu);
    h.s_ = s_;
    h.id_ = s_->nextHook++;
    s_->hooks.emplace(h.id_, hook);
    s_->hooked.store(true);
  }
  // Registered first, so a notify that comes now is seen by the hook or by this check.
  bool set;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    set = s_->set;
  }
  if (set) hook();
  return h;
}

Signal::Hook::Hook(Hook&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

Signal::Hook& Signal::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    if (s_ && id_ != 0) s_->remove(id_);
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Signal::Hook::~Hook() {
  if (s_ && id_ != 0) s_->remove(id_);
}

Signal::Woke Signal::wait(const Context& ctx, std::optional<Duration> timeout) const {
  std::shared_ptr<SignalState> keep = s_;  // the state outlives the wait, whatever the copies do
  SignalState& s = *keep;
  switch (WaitFor(s.mu, s.cv, ctx, timeout, [&s] { return std::exchange(s.set, false); })) {
    case Waited::kReady:
      return Woke::kSignal;
    case Waited::kDone:
      return Woke::kDone;
    case Waited::kTimeout:
      break;
  }
  return Woke::kTimeout;
}

}  // namespace orvel::base
