#include "base/thread.h"

#include <pthread.h>

namespace orvel::base {

void SetThreadName(std::string_view name) {
  std::string cut(name.substr(0, kThreadNameMax));
#if defined(__APPLE__)
  // Only the calling thread can be named there.
  (void)pthread_setname_np(cut.c_str());
#else
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

std::string ThreadName() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

TaskThread::TaskThread(std::string name) {
  thread_ = NamedThread(std::move(name), [this] { loop(); });
}

TaskThread::~TaskThread() { Stop(); }

void TaskThread::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void TaskThread::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TaskThread::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while fn runs, so that a task can call Post without deadlock.
    l.unlock();
    fn();
    l.lock();
  }
}

ThreadGroup::ThreadGroup(std::size_t cap) : s_(std::make_shared<Shared>()), cap_(cap) {}

ThreadGroup::~ThreadGroup() { Join(); }

void ThreadGroup::Join() {
  std::list<Member> all;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    for (auto it = s_->members.begin(); it != s_->members.end();) {
      auto next = std::next(it);
      // A detached member removes itself when it ends.
      if (!it->detached) all.splice(all.end(), s_->members, it);
      it = next;
    }
  }
  for (Member& m : all) m.thread.join();
}

void ThreadGroup::Reap() {
  std::list<Member> finished;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    for (auto it = s_->members.begin(); it != s_->members.end();) {
      auto next = std::next(it);
      if (it->done && !it->detached) finished.splice(finished.end(), s_->members, it);
      it = next;
    }
  }
  // Finished threads have only their return left; joined outside the lock all the same.
  for (Member& f : finished) f.thread.join();
}

std::size_t ThreadGroup::Running() const {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->running;
}

bool ThreadGroup::WaitForRoom(const Context& ctx) {
  for (;;) {
    Reap();
    if (ctx.done()) return false;
    if (cap_ == 0 || Running() < cap_) return true;
    // A member that finishes after the count above leaves the signal set: nothing is missed.
    if (s_->finished.wait(ctx) == Signal::Woke::kDone) return false;
  }
}

void ThreadGroup::Go(std::string name, std::function<void()> fn) {
  Reap();
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->members.emplace(s_->members.end());
  try {
    it->thread = NamedThread(std::move(name), [s = s_, it, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what it holds goes on this thread, before the member counts as done
      {
        std::lock_guard<std::mutex> g2(s->mu);
        it->done = true;
        s->running--;
        if (it->detached) s->members.erase(it);
      }
      s->finished.notify();
    });
  } catch (...) {
    s_->members.erase(it);
    throw;
  }
  s_->running++;
}

bool ThreadGroup::DetachSelf() {
  std::lock_guard<std::mutex> g(s_->mu);
  for (Member& m : s_->members) {
    if (!m.detached && m.thread.get_id() == std::this_thread::get_id()) {
      m.thread.detach();
      m.detached = true;
      return true;
    }
  }
  return false;
}

}  // namespace orvel::base
