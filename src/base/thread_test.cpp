#include "base/thread.h"

#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

std::string nameOn(std::string name) {
  std::string seen;
  std::thread t = NamedThread(std::move(name), [&] { seen = ThreadName(); });
  t.join();
  return seen;
}

TEST(ThreadTest, NamedThreadsCarryTheirNameCutToWhatTheSystemKeeps) {
  EXPECT_EQ(nameOn("report"), "report");
  EXPECT_EQ(nameOn("a-name-longer-than-fifteen"), "a-name-longer-t");
}

TEST(ThreadTest, TaskThreadRunsPostedTasksInOrderOnItsNamedThread) {
  std::vector<int> ran;
  std::vector<std::string> names;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  {
    TaskThread t("control");
    t.Post([gate] { gate.wait(); });  // keeps the rest queued until all are posted
    for (int i = 0; i < 5; i++) {
      t.Post([&, i] {
        ran.push_back(i);
        names.push_back(ThreadName());
      });
    }
    // A task may post; its task runs after the ones already queued.
    std::promise<void> nested;
    t.Post([&] {
      t.Post([&] {
        ran.push_back(99);
        nested.set_value();
      });
    });
    release.set_value();
    nested.get_future().wait();
    t.Stop();                            // runs what is queued, then joins
    t.Post([&] { ran.push_back(-1); });  // ignored after Stop
    t.Stop();                            // idempotent
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 99}));
  EXPECT_EQ(names, std::vector<std::string>(5, "control"));
}

TEST(ThreadTest, ThreadGroupJoinsEveryThreadItStarted) {
  std::atomic<int> ran{0};
  std::vector<std::string> names(20);
  {
    ThreadGroup g;
    for (int i = 0; i < 20; i++) {
      g.Go("task", [&, i] {
        names[i] = ThreadName();
        ran++;
      });
    }
  }  // joined here: every task has run
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(names, std::vector<std::string>(20, "task"));
}

TEST(ThreadTest, ACappedGroupMakesTheStarterWaitForRoomAndReapsTheFinished) {
  ThreadGroup g(2);
  Signal release;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(g.WaitForRoom(Context::Background()));
    g.Go("capped", [&] {
      (void)release.wait(Context::Background());
      done++;
    });
  }
  EXPECT_EQ(g.Running(), 2u);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(g.WaitForRoom(ctx));  // full until one ends
  release.notify();                  // one of the two ends
  EXPECT_TRUE(g.WaitForRoom(Context::Background()));
  EXPECT_EQ(g.Running(), 1u);
  release.notify();
  g.Join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_TRUE(ThreadGroup().WaitForRoom(Context::Background()));  // no cap
}

TEST(ThreadTest, AMemberThatOwnsItsGroupDetachesItselfToLetItGo) {
  Event gone;
  auto owner = std::make_shared<ThreadGroup>();
  std::weak_ptr<ThreadGroup> weak = owner;
  owner->Go("last owner", [&gone, held = owner]() mutable {
    EXPECT_TRUE(held->DetachSelf());
    held.reset();  // the group's destructor runs here, on its own member's thread
    gone.Notify();
  });
  owner.reset();
  EXPECT_TRUE(gone.Wait(Context::Background(), 10s));
  EXPECT_FALSE(ThreadGroup().DetachSelf());  // not a member's thread: nothing done
}

}  // namespace
}  // namespace orvel::base
