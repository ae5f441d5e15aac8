// Named threads, so that top -H and a debugger show which thread is which; every thread the
// program starts goes through here. Nothing here detaches but ThreadGroup::DetachSelf.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/signal.h"
#include "base/thread_annotations.h"

namespace orvel::base {

// The longest name the system keeps (Linux: 15 bytes and the terminating zero).
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread; a longer name is cut to kThreadNameMax bytes. Failures are ignored.
void SetThreadName(std::string_view name);
// The calling thread's name; empty when it cannot be read.
std::string ThreadName();

// A std::thread that names itself before it runs f. Throws std::system_error like std::thread.
template <class F>
std::thread NamedThread(std::string name, F&& f) {
  return std::thread([name = std::move(name), f = std::forward<F>(f)]() mutable {
    SetThreadName(name);
    f();
  });
}

// One named thread that runs posted functions one at a time, in the order they were posted.
class TaskThread {
 public:
  explicit TaskThread(std::string name);
  ~TaskThread();  // Stop()
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  // Queues fn; never blocks; any thread, the task thread too. Ignored once Stop has begun.
  void Post(std::function<void()> fn);
  // Runs what is already queued, then joins the thread. Idempotent; not from a task.
  void Stop();

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread thread_;
};

// Named threads started one per task and all joined: a finished one by the reaper (the next Go or
// WaitForRoom, or Reap), the rest by Join or the destructor. With a cap, WaitForRoom holds the
// starter back while that many run, so that callers queue instead of being turned away.
class ThreadGroup {
 public:
  // cap: the most members WaitForRoom lets run at once; 0 for no limit.
  explicit ThreadGroup(std::size_t cap = 0);
  ~ThreadGroup();  // Join()
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a new thread called name; joins the finished members first. Does not wait for
  // room: a caller that keeps to the cap calls WaitForRoom first. Throws std::system_error when no
  // thread can be started.
  void Go(std::string name, std::function<void()> fn);
  // Waits until fewer than cap members run (joining the finished ones) or ctx ends; true when
  // there is room (at once without a cap), false when ctx ended first.
  bool WaitForRoom(const Context& ctx);
  // Joins the members that have finished.
  void Reap();
  // Members started that have not finished yet.
  std::size_t Running() const;
  // Joins every member; the group takes new ones again afterwards. Not from a member's own
  // thread, except after that member's DetachSelf.
  void Join();
  // Called on a member's own thread: the group lets that member go instead of joining it, and it
  // ends by itself. The one use: an owner whose last reference is dropped inside a member's own
  // callback, so that its destructor runs on the member thread, which cannot join itself. The
  // member must touch nothing of its owner after that. False (nothing done) on any other thread.
  bool DetachSelf();

 private:
  struct Member {
    std::thread thread;
    bool done = false;      // guarded by Shared::mu
    bool detached = false;  // guarded by Shared::mu
  };
  // Shared with the member threads, so that a detached one can still mark itself done.
  struct Shared {
    mutable std::mutex mu;
    std::list<Member> members GUARDED_BY(mu);
    std::size_t running GUARDED_BY(mu) = 0;
    Signal finished;  // notified whenever a member finishes
  };
  std::shared_ptr<Shared> s_;
  const std::size_t cap_;
};

}  // namespace orvel::base
