/*
 * Checks the size cut of the project list and the projects loop itself. The loop runs on a
 * background thread and all its waits go through one fake sleeper, so a test waits for the wait
 * with a given number, checks its length and then releases it or asks for a look now. Spacing
 * waits are numbered together with the waits between looks, which is how the tests tell whether
 * one took place. Data shared with the loop's thread is read under the fake server's lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;
using fakes::Eventually;
using fakes::Sleeper;
using ::testing::ElementsAre;

// The path is built first because name is moved from afterwards.
repos::Repo R(std::string name) {
  repos::Repo r;
  r.Path = "/Users/me/" + name;
  r.Name = std::move(name);
  return r;
}

TEST(FitReportTest, KeepsTheFrontWithinTheBudget) {
  auto [none, noneLeft] = fitReport({});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(noneLeft, 0u);

  auto [all, allLeft] = fitReport({R("a"), R("b")});
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(allLeft, 0u);

  // A first project over the budget leaves everything out.
  auto [cut, cutLeft] = fitReport({R(std::string(300000, 'x')), R("b"), R("c")});
  EXPECT_TRUE(cut.empty());
  EXPECT_EQ(cutLeft, 3u);

  // Each project costs its JSON text, a newline and 40 bytes; two for the brackets.
  std::vector<repos::Repo> many(10000, R("project"));
  // 41 is the newline and the 40 bytes taken together.
  const std::size_t each = base::DumpJson(base::OrderedJson(many[0])).size() + 41;
  auto [fit, left] = fitReport(many);
  EXPECT_LE(2 + fit.size() * each, 262144u);
  // One more project would break the budget, so the cut is not made too early.
  EXPECT_GT(2 + (fit.size() + 1) * each, 262144u);
  EXPECT_EQ(fit.size() + left, many.size());
}

// The projects loop on its own thread, its waits driven by the test.
struct ReposRig : fakes::Rig {
  // Waits on this sleeper last until the test releases them or something cuts them.
  Sleeper sleeper{&clock};
  std::shared_ptr<fakes::Scanner> scanner = std::make_shared<fakes::Scanner>();
  std::unique_ptr<Agent> agent;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<fakes::Background> bg;

  ReposRig() {
    auto c = Base();
    c.Repos = scanner;
    agent = New(c);
    // Must be set before Start, as the loop's thread reads it from its first wait on.
    AgentPeer::reposSleep(*agent) = sleeper.Func();
  }
  void Start() {
    bg = std::make_unique<fakes::Background>(
        [this] { AgentPeer::reposLoop(*agent, ctx.first, "dc"); });
  }
  // The thread uses the agent and the context, so it has to be joined before the members are
  // destroyed.
  ~ReposRig() { Stop(); }
  // Tests may call this themselves before the destructor does. The cancel comes first, since Join
  // would otherwise wait for a loop that does not end.
  void Stop() {
    ctx.second();
    if (bg) bg->Join();
  }
  std::size_t Sent() {
    return server->locked([&] { return server->repos.size(); });
  }
};

TEST(ReposLoopTest, LooksAfterFifteenSecondsThenAtTheServiceInterval) {
  ReposRig rig;
  rig.scanner->onScan = [&](const base::Context&) -> base::Result<std::vector<repos::Repo>> {
    rig.clock.Advance(1234500us);  // rounded to 1.235s
    return std::vector<repos::Repo>{};
  };
  // 0 gives the default of ten minutes, 30 is raised to the minimum of 60 s, and 7200 is lowered
  // to the maximum of one hour.
  std::deque<std::int64_t> intervals = {0, 30, 7200};
  rig.server->onRepos = [&](const base::Context&, const base::OrderedJson&) {
    auto i = intervals.front();
    intervals.pop_front();
    return api::ReposAnswer{"ok", i};
  };
  rig.Start();
  EXPECT_EQ(rig.sleeper.WaitCall(1), 15s);
  EXPECT_TRUE(AgentPeer::reposOn(*rig.agent));
  rig.sleeper.Release();
  // No 20 s wait comes in between, because the time since the last send is longer than the
  // spacing.
  EXPECT_EQ(rig.sleeper.WaitCall(2), 10min);
  rig.sleeper.Release();
  EXPECT_EQ(rig.sleeper.WaitCall(3), 60s);
  rig.sleeper.Release();
  EXPECT_EQ(rig.sleeper.WaitCall(4), 1h);
  // An empty scan is still sent, as an empty list and not as null.
  EXPECT_EQ(base::DumpJson(rig.server->locked([&] { return rig.server->repos[0]; })), "[]");
  EXPECT_THAT(rig.log.Lines(),
              ElementsAre("projects: 0 found in 1.235s; sent; next look in 10m0s",
                          "projects: 0 found in 1.235s; sent; next look in 1m0s",
                          "projects: 0 found in 1.235s; sent; next look in 1h0m0s"));
  rig.Stop();
  // Stop has joined the thread, so the flag was cleared by the loop on its way out.
  EXPECT_FALSE(AgentPeer::reposOn(*rig.agent));
}

TEST(ReposLoopTest, LookNowRequestsCollapseAndReportsKeepTheirSpacing) {
  ReposRig rig;
  std::atomic<int> scans{0};
  rig.scanner->onScan = [&](const base::Context&) -> base::Result<std::vector<repos::Repo>> {
    // Only the first scan asks again; without the condition each look would cause another.
    if (++scans == 1) {
      rig.clock.Advance(5s);
      rig.agent->ScanNow();  // during the look: one more look right after
    }
    return std::vector<repos::Repo>{R("a")};
  };
  rig.Start();
  rig.sleeper.WaitCall(1);
  rig.agent->ScanNow();
  rig.agent->ScanNow();
  rig.agent->ScanNow();
  // Three requests during one wait cut it once and leave nothing behind; the count of two scans at
  // the end proves it.
  EXPECT_EQ(rig.sleeper.WaitEnd(1), Sleeper::End::kCut);
  // The pending request cuts the next wait short at once.
  EXPECT_EQ(rig.sleeper.WaitCall(2), 10min);
  EXPECT_EQ(rig.sleeper.WaitEnd(2), Sleeper::End::kCut);
  // The second send waits for 20 s after the first one returned; no time passed since.
  EXPECT_EQ(rig.sleeper.WaitCall(3), 20s);
  // The second scan is done, but its list is held back until the spacing wait is released.
  EXPECT_EQ(rig.Sent(), 1u);
  rig.sleeper.Release();
  EXPECT_EQ(rig.sleeper.WaitCall(4), 10min);
  EXPECT_EQ(rig.Sent(), 2u);
  EXPECT_EQ(scans.load(), 2);
  rig.Stop();
  EXPECT_EQ(rig.sleeper.WaitEnd(4), Sleeper::End::kCut);
  EXPECT_EQ(scans.load(), 2);
}

TEST(ReposLoopTest, RequestsBeforeTheLoopRunsAreDropped) {
  ReposRig rig;
  rig.agent->ScanNow();  // not running: nothing is kept
  // drain tells whether a request was pending, and here there was none.
  EXPECT_FALSE(AgentPeer::scanNow(*rig.agent).drain());
  // Goes round ScanNow, which keeps nothing while the loop is not running.
  AgentPeer::scanNow(*rig.agent).notify();  // stale request from an earlier link
  rig.Start();
  rig.sleeper.WaitCall(1);
  rig.sleeper.Release();
  // The first wait ran its full length, so the loop dropped the stale request before it began to
  // wait.
  EXPECT_EQ(rig.sleeper.WaitEnd(1), Sleeper::End::kSlept);
  rig.sleeper.WaitCall(2);
  EXPECT_EQ(rig.scanner->scans.load(), 1);
}

TEST(ReposLoopTest, FailuresAndAnswersAreLogged) {
  ReposRig rig;
  std::deque<base::Result<std::vector<repos::Repo>>> scans = {
      base::Errorf("repos: none of the folders to search could be read"),
      std::vector<repos::Repo>{R("a"), R("b")},
      std::vector<repos::Repo>{R("a"), R("b")},
      std::vector<repos::Repo>{R("a"), R("b")},
      std::vector<repos::Repo>{R(std::string(300000, 'x')), R("b")},
  };
  rig.scanner->onScan = [&](const base::Context&) {
    auto s = scans.front();
    scans.pop_front();
    return s;
  };
  // One answer fewer than there are scans: the first scan fails, and nothing is sent for it.
  std::deque<base::Result<api::ReposAnswer>> answers = {
      base::Errorf("machine_repos_report: HTTP 500"), api::ReposAnswer{"unknown", 0},
      api::ReposAnswer{"weird", 0}, api::ReposAnswer{"ok", 0}};
  rig.server->onRepos = [&](const base::Context&, const base::OrderedJson&) {
    auto a = answers.front();
    answers.pop_front();
    return a;
  };
  rig.Start();
  for (std::size_t i = 1; i <= 5; i++) {
    // A failed scan, a failed send, "unknown", an unexpected status and "ok" with interval 0 all
    // lead to a ten-minute wait.
    EXPECT_EQ(rig.sleeper.WaitCall(i), i == 1 ? 15s : 10min);
    rig.sleeper.Release();
  }
  rig.sleeper.WaitCall(6);
  EXPECT_THAT(
      rig.log.Lines(),
      ElementsAre(
          "projects: looking failed after 0s: repos: none of the folders to search could be "
          "read; next look in 10m0s",
          "projects: 2 found in 0s; sending failed: machine_repos_report: HTTP 500; next look "
          "in 10m0s",
          "projects: 2 found in 0s; Orvel no longer knows this PC",
          "projects: 2 found in 0s; sending failed: machine_repos_report: unexpected status "
          "\"weird\"; next look in 10m0s",
          "projects: 2 found in 0s (2 left out to fit Orvel's size limit); sent; next look in "
          "10m0s"));
  // The first project alone is over the budget, so both are left out and an empty list is sent.
  EXPECT_EQ(base::DumpJson(rig.server->locked([&] { return rig.server->repos.back(); })), "[]");
}

}  // namespace
}  // namespace orvel::agent
