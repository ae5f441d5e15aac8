// Named threads, so that top -H and a debugger show which thread is which; every thread the
// program starts goes through here. Nothing here detaches.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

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

// Named threads started one per task and all joined: finished ones when the next one starts,
// the rest on destruction.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a new thread called name. Throws std::system_error when no thread can be started.
  void Go(std::string name, std::function<void()> fn);

 private:
  struct Member {
    std::thread thread;
    bool done = false;  // guarded by ThreadGroup::mu_
  };
  std::mutex mu_;
  std::list<Member> members_;  // guarded by mu_
};

}  // namespace orvel::base
