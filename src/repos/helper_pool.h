// Helper threads that do numbered jobs ahead of one owner thread (the working-tree walk lists
// folders ahead of itself with it). Each job is done at most once, by a helper or by the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "base/context.h"
#include "base/thread.h"

namespace orvel::repos::detail {

class helperPool {
 public:
  // Does job i with two scratch strings of the calling thread; gives whether it succeeded and
  // how many entries it keeps buffered, which count against the pool's budget.
  struct done {
    bool ok = false;
    std::int64_t buffered = 0;
  };
  using Work = std::function<done(std::size_t i, std::string& rel, std::string& buf)>;

  explicit helperPool(const base::Context& ctx) : ctx_(ctx) {}
  ~helperPool() { stop(); }
  helperPool(const helperPool&) = delete;
  helperPool& operator=(const helperPool&) = delete;

  // Starts up to threads helpers (named "worktree") over jobs 0..jobs-1, taken in order. They
  // stop when every job is taken, the context ends, or more than budget entries are buffered.
  // Gives how many started: fewer when the system has no more threads to give.
  std::size_t start(std::size_t jobs, int threads, std::int64_t budget, Work work);

  // What claim found.
  enum class claimed : std::uint8_t {
    own,    // nobody had it, or a helper failed or it was claimed before: the owner does it
    ready,  // a helper did it; its results are visible to the caller
    ended,  // the context ended while waiting
  };
  // Job i for the owner thread. When a helper is on it, the owner does further jobs while it
  // waits, as one more helper. A ready job is given once; a second claim gives own.
  claimed claim(std::size_t i);

  // Stops and joins the helpers. Idempotent.
  void stop();

 private:
  static constexpr std::uint8_t kFree = 0, kTaken = 1, kReady = 2, kFailed = 3, kClaimed = 4;

  // Takes the next job nobody has started and does it; false when none is left or the helpers
  // are to stop.
  bool next(std::string& rel, std::string& buf);

  const base::Context& ctx_;
  Work work_;
  // One state per job. A helper publishes its job's results with the release store of kReady
  // or kFailed; claim reads them after an acquire load.
  std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
  std::size_t jobs_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> buffered_{0};
  std::int64_t budget_ = 0;
  std::mutex mu_;  // only pairs with cv_: no data behind it
  std::condition_variable cv_;
  std::string ownerRel_, ownerBuf_;  // the owner's scratch, for jobs it does while waiting
  base::ThreadGroup helpers_;
};

}  // namespace orvel::repos::detail
