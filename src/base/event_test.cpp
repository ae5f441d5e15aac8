#include "base/event.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

TEST(Event, NotifiedOnceForEveryWaiter) {
  Event e;
  EXPECT_FALSE(e.Notified());
  EXPECT_FALSE(e.Wait(Context::Background(), 1ms));  // the time ran out
  int value = 0;  // written before Notify, read after a wait: no lock of its own
  std::vector<std::thread> waiters;
  std::vector<int> seen(8, -1);
  for (int i = 0; i < 8; i++) {
    waiters.emplace_back([&, i] { seen[i] = e.Wait() ? value : -2; });
  }
  value = 42;
  e.Notify();
  e.Notify();  // once only
  for (auto& t : waiters) t.join();
  EXPECT_EQ(seen, std::vector<int>(8, 42));
  EXPECT_TRUE(e.Notified());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(e.Wait(ctx));  // a notified event wins over an ended context
}

TEST(Event, AWaitEndsWithItsContextAndOnlyItsOwn) {
  for (int i = 0; i < 500; i++) {
    Event e;
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread t([c = cancel] { c(); });
    EXPECT_FALSE(e.Wait(ctx, 10s));  // a cancel racing the wait is never missed
    t.join();
  }
  Event e;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool other = true;
  std::thread unaffected([&] { other = e.Wait(Context::Background(), 50ms); });
  cancel();
  EXPECT_FALSE(e.Wait(ctx));
  unaffected.join();
  EXPECT_FALSE(other);  // ran out its own time: the other wait's context did not end it
}

}  // namespace
}  // namespace orvel::base
