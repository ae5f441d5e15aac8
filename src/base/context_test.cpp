#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/signal.h"

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.err().ok());
  EXPECT_FALSE(bg.wait_for(1ms));
}

TEST(Context, CancelEndsChildrenAndRunsHooksOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> hooks{0};
  CancelHook h = child.on_cancel([&] { hooks++; });
  EXPECT_FALSE(child.done());
  cancel();
  cancel();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().Is(ErrCanceled()));
  EXPECT_EQ(hooks.load(), 1);
  // A hook registered after the end runs at once.
  CancelHook late = child.on_cancel([&] { hooks++; });
  EXPECT_EQ(hooks.load(), 2);
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  cancel();
}

TEST(Context, DeadlineEndsWaitAndFiresHookWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  Signal fired;
  CancelHook h = ctx.on_cancel([&] { fired.notify(); });
  // Waiting on the background context means only the signal from the hook can end this early; ctx
  // itself is not polled meanwhile.
  EXPECT_EQ(fired.wait(Context::Background(), 5s), Signal::Woke::kSignal);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().Is(ErrDeadlineExceeded()));
  // The child is cancelled while being made, so its own hour does not count.
  auto [child, c2] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.done());
}

TEST(Context, WaitForIsCutShortByCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.wait_for(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
}

TEST(Context, SleepCtxEndsWithTheTimeOrTheContext) {
  EXPECT_TRUE(sleepCtx(Context::Background(), 1ms).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Error e = sleepCtx(ctx, 1h);  // returns at once
  EXPECT_TRUE(e.Is(ErrCanceled()));
}

TEST(Context, HookHandleUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int n = 0;
  {
    // The handle goes at the end of this block and takes the hook with it before cancel().
    CancelHook h = ctx.on_cancel([&] { n++; });
  }
  cancel();
  EXPECT_EQ(n, 0);
}

TEST(Signal, CapacityOneAndWaits) {
  Signal s;
  EXPECT_FALSE(s.drain());
  s.notify();
  s.notify();
  EXPECT_TRUE(s.drain());
  EXPECT_FALSE(s.drain());
  EXPECT_EQ(s.wait(Context::Background(), 1ms), Signal::Woke::kTimeout);
  s.notify();
  // Ending ctx before waiting makes both reasons present; the first wait uses up the signal, so
  // the second reports the end.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A pending signal wins over an ended context.
  EXPECT_EQ(s.wait(ctx), Signal::Woke::kSignal);
  EXPECT_EQ(s.wait(ctx), Signal::Woke::kDone);
}

TEST(Signal, WakesAWaiterOnAnotherThread) {
  Signal s;
  // The thread notifies through a copy, so copies share one signal.
  std::thread t([s] { s.notify(); });
  EXPECT_EQ(s.wait(Context::Background(), 10s), Signal::Woke::kSignal);
  t.join();
}

TEST(Signal, NeverMissesACancelThatRacesTheWait) {
  // Each round may cancel before, during or after the waiter goes to sleep; many rounds make the
  // narrow gap likely to be hit.
  for (int i = 0; i < 2000; i++) {
    Signal s;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    EXPECT_EQ(s.wait(ctx, 10s), Signal::Woke::kDone);
    t.join();
  }
}

TEST(Signal, ANotifyHookEndsAContextWaitWithoutAThread) {
  Signal now;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  {
    Signal::Hook hook = now.on_notify([&, c = cancel] {
      runs++;
      if (now.drain()) c();
    });
    std::thread t([now] { now.notify(); });
    EXPECT_TRUE(ctx.wait_for(10s));  // cut short by the hook, on the notifying thread
    t.join();
    EXPECT_FALSE(now.drain());  // the hook took the flag
  }
  now.notify();  // the hook has gone: the flag stays for the next taker
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(now.drain());

  // A flag set before the hook runs it at once, on the registering thread.
  now.notify();
  int early = 0;
  Signal::Hook h = now.on_notify([&] { early += now.drain() ? 1 : 0; });
  EXPECT_EQ(early, 1);
  Signal::Hook moved = std::move(h);
  now.notify();
  EXPECT_EQ(early, 2);
}

}  // namespace
}  // namespace orvel::base
