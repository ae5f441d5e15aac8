#include "repos/helper_pool.h"

#include <chrono>
#include <system_error>

#include "base/thread.h"

namespace orvel::repos::detail {

std::size_t helperPool::start(std::size_t jobs, int threads, std::int64_t budget, Work work) {
  work_ = std::move(work);
  jobs_ = jobs;
  states_.reset(new std::atomic<std::uint8_t>[jobs]);
  for (std::size_t i = 0; i < jobs; i++) states_[i].store(kFree, std::memory_order_relaxed);
  budget_ = budget;
  std::size_t started = 0;
  for (int i = 0; i < threads; i++) {
    try {
      helpers_.Go("worktree", [this] {
        std::string rel, buf;
        while (next(rel, buf)) {
        }
      });
      started++;
    } catch (const std::system_error&) {
      break;  // fewer helpers, or none: the owner does the rest itself
    }
  }
  return started;
}

void helperPool::stop() {
  stop_.store(true, std::memory_order_relaxed);
  helpers_.Join();
}

bool helperPool::next(std::string& rel, std::string& buf) {
  for (;;) {
    if (stop_.load(std::memory_order_relaxed) || ctx_.done()) return false;
    if (buffered_.load(std::memory_order_relaxed) > budget_) return false;
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= jobs_) return false;
    std::uint8_t expect = kFree;
    if (!states_[i].compare_exchange_strong(expect, kTaken, std::memory_order_acquire)) continue;
    done d = work_(i, rel, buf);
    buffered_.fetch_add(d.buffered, std::memory_order_relaxed);
    states_[i].store(d.ok ? kReady : kFailed, std::memory_order_release);
    { std::lock_guard<std::mutex> l(mu_); }
    cv_.notify_all();
    return true;
  }
}

helperPool::claimed helperPool::claim(std::size_t i) {
  std::atomic<std::uint8_t>& state = states_[i];
  std::uint8_t st = kFree;
  if (state.compare_exchange_strong(st, kClaimed, std::memory_order_acquire)) {
    return claimed::own;  // not started: cheaper to do it now than to wait
  }
  // A helper is on it and started before us, so it finishes first; meanwhile the owner does
  // jobs further on.
  while (state.load(std::memory_order_acquire) == kTaken) {
    if (ctx_.done()) return claimed::ended;
    if (next(ownerRel_, ownerBuf_)) continue;
    std::unique_lock<std::mutex> l(mu_);
    if (state.load(std::memory_order_acquire) != kTaken) break;
    cv_.wait_for(l, std::chrono::milliseconds(5));
  }
  if (state.load(std::memory_order_acquire) != kReady) return claimed::own;
  state.store(kClaimed, std::memory_order_relaxed);
  return claimed::ready;
}

}  // namespace orvel::repos::detail
