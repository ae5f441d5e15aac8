/*
 * Names threads through pthreads and implements two owners of threads. The task thread's loop
 * takes functions from a mutex-guarded queue until the stop flag is set and the queue is empty. In
 * the thread group each thread sets its own done flag under the group's mutex, which tells a later
 * start what it can join without a long wait.
 */
#include "base/thread.h"

#include <pthread.h>

#include <exception>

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

ThreadGroup::~ThreadGroup() {
  std::list<Member> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Moved out first: a running thread needs mu_ to set done, so joining with it held would
    // deadlock.
    all.swap(members_);
  }
  for (Member& m : all) m.thread.join();
}

void ThreadGroup::Go(std::string name, std::function<void()> fn) {
  std::list<Member> finished;
  std::exception_ptr failed;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = members_.begin(); it != members_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), members_, it);
      it = next;
    }
    // List nodes stay in place when others are spliced out or swapped, so m remains valid for the
    // thread.
    Member* m = &members_.emplace_back();
    try {
      m->thread = NamedThread(std::move(name), [this, m, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> g2(mu_);
        m->done = true;
      });
    } catch (...) {
      members_.pop_back();
      failed = std::current_exception();
    }
  }
  // Finished threads have only their return left; joined outside the lock all the same.
  for (Member& f : finished) f.thread.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace orvel::base
