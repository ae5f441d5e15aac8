/*
 * Checks the agent's plain helper functions first, then an agent built over the fakes in a Rig.
 * Simple cases call its internals through AgentPeer on the test's own thread. The Run cases use
 * Running, which puts the agent on a second thread, so they wait with Eventually or WaitCall
 * before they look at results and read the server's records through locked(). The rig and the
 * sleeper are declared before the agent and the Running, because locals are destroyed in reverse
 * order and the agent's callbacks point into them.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "agent/fakes_test.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;
using fakes::Background;
using fakes::Eventually;
using ::testing::ElementsAre;

TEST(StatusTest, TextAndLinked) {
  // Being offline does not decide Linked() by itself. The offline row that carries a code and the
  // linking flag is not linked, the one with only a name is. An empty name still counts as linked
  // and just shortens the text.
  struct Case {
    Status s;
    std::string text;
    bool linked;
  } cases[] = {
      {{PhaseInitial, "", "", false}, "Not linked", false},
      {{PhaseNotLinked, "", "", false}, "Not linked", false},
      {{PhaseLinking, "", "", true}, "Linking this PC\u2026", false},
      {{PhaseWaiting, "", "abcdefgh", true}, "Waiting for the code ABCD-EFGH", false},
      {{PhaseOffline, "", "abcdefgh", true}, "No connection, retrying", false},  // while linking
      {{PhaseLinked, "Studio", "", false}, "Linked as Studio", true},
      {{PhaseLinked, "", "", false}, "Linked", true},
      {{PhaseOffline, "Studio", "", false}, "No connection, retrying", true},  // linked, away
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.Text(), c.text);
    EXPECT_EQ(c.s.Linked(), c.linked) << c.text;
  }
}

// The input is trimmed and put in upper case, but the dash goes in only for exactly eight
// characters. Seven or nine come back undivided.
TEST(StatusTest, FormatUserCode) {
  EXPECT_EQ(FormatUserCode("  abcdefgh \n"), "ABCD-EFGH");
  EXPECT_EQ(FormatUserCode(" abcdefg "), "ABCDEFG");
  EXPECT_EQ(FormatUserCode("abcdefghi"), "ABCDEFGHI");
  EXPECT_EQ(FormatUserCode(""), "");
}

// The wait doubles from 5 s until 80 s would follow 40 s, and there the cap of 60 s takes over. A
// reset brings back the first step, not the previous one.
TEST(TimingTest, BackoffDoublesToAMinuteAndResets) {
  backoff b;
  std::vector<base::Duration> got;
  for (int i = 0; i < 7; i++) got.push_back(b.wait());
  EXPECT_THAT(got, ElementsAre(5s, 10s, 20s, 40s, 60s, 60s, 60s));
  b.reset();
  EXPECT_EQ(b.wait(), 5s);
}

// Zero and negative values pick the defaults of 10 s and 10 min. Others are taken as seconds and
// clamped, reports to at most 60 s and repos to between 60 s and 1 h, so 300 gives 60 s and 300 s.
// INT64_MAX has to land on the upper limits and not wrap around.
TEST(TimingTest, Intervals) {
  struct Case {
    std::int64_t n;
    base::Duration report, repos;
  } cases[] = {
      {-5, 10s, 10min}, {0, 10s, 10min}, {1, 1s, 60s},         {30, 30s, 60s},
      {300, 60s, 300s}, {7200, 60s, 1h}, {INT64_MAX, 60s, 1h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportInterval(c.n), c.report) << c.n;
    EXPECT_EQ(reposInterval(c.n), c.repos) << c.n;
  }
}

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. Padding would make it
// 44 and add a "=", which the allowed set leaves out.
TEST(DeviceCodeTest, FortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    auto c = newDeviceCode();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->size(), 43u);
    EXPECT_EQ(
        c->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(*c);
  }
  // The set drops duplicates, so a size of 20 means that no two codes were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AgentTest, SetStatusPublishesOnlyChanges) {
  fakes::Rig rig;
  auto a = New(rig.Base());
  EXPECT_EQ(a->Status().Phase, PhaseInitial);
  AgentPeer::setStatus(*a, {PhaseNotLinked, "", "", false});
  AgentPeer::setStatus(*a, {PhaseNotLinked, "", "", false});
  AgentPeer::setStatus(*a, {PhaseWaiting, "", "abcdefgh", true});
  AgentPeer::setStatus(*a, {PhaseWaiting, "", "abcdefgh", true});
  // Four calls hold two changes. The initial phase can be read through Status() but is not
  // published.
  ASSERT_EQ(rig.Statuses().size(), 2u);
  EXPECT_EQ(rig.Statuses()[0].Phase, PhaseNotLinked);
  EXPECT_THAT(rig.log.Lines(),
              ElementsAre("status: Not linked", "status: Waiting for the code ABCD-EFGH"));
}

// The public LinkPage() is empty except while a code is waiting to be entered. The base URL ends
// in a slash and the page still gets a single one.
TEST(AgentTest, LinkPage) {
  fakes::Rig rig;
  auto a = New(rig.Base());
  EXPECT_EQ(a->LinkPage(), "");
  EXPECT_EQ(AgentPeer::linkPage(*a, "abcdefgh"), "https://orvel.example/pc?code=ABCD-EFGH&for=mac");
  AgentPeer::setStatus(*a, {PhaseLinking, "", "", true});
  EXPECT_EQ(a->LinkPage(), "");
  AgentPeer::setStatus(*a, {PhaseWaiting, "", " abcdefgh", true});
  EXPECT_EQ(a->LinkPage(), "https://orvel.example/pc?code=ABCD-EFGH&for=mac");
  AgentPeer::setStatus(*a, {PhaseLinked, "Studio", "", false});
  EXPECT_EQ(a->LinkPage(), "");
  // A code from the service cannot add query parameters of its own.
  EXPECT_EQ(AgentPeer::linkPage(*a, "ab&x=1#"),
            "https://orvel.example/pc?code=AB%26X%3D1%23&for=mac");
}

TEST(AgentTest, SignalsHoldOneRequest) {
  fakes::Rig rig;
  auto cfg = rig.Base();
  cfg.Repos = std::make_shared<fakes::Scanner>();
  auto a = New(cfg);
  EXPECT_TRUE(a->ReposEnabled());
  EXPECT_FALSE(New(rig.Base())->ReposEnabled());

  // Two requests before anyone looks merge into one. drain() tells whether a request was pending
  // and clears it, so the second call gives false.
  a->Link();
  a->Link();
  EXPECT_TRUE(AgentPeer::link(*a).drain());
  EXPECT_FALSE(AgentPeer::link(*a).drain());

  a->ScanNow();  // the projects loop is not running
  EXPECT_FALSE(AgentPeer::scanNow(*a).drain());

  // Both calls raise the same signal, so together they leave one request.
  a->RemoteChanged();
  a->PokeRemote();
  EXPECT_TRUE(AgentPeer::remoteNow(*a).drain());
  EXPECT_FALSE(AgentPeer::remoteNow(*a).drain());
}

// Runs the agent on a thread until the test cancels it.
struct Running {
  explicit Running(Agent& a, bool linkNow)
      : made(base::WithCancel(base::Context::Background())),
        bg([this, &a, linkNow] { err = a.Run(made.first, linkNow); }) {}
  ~Running() { Stop(); }
  // Cancelling has to come before the join, or the join would wait for a Run that has no reason to
  // end. A second Stop from the destructor finds the thread already joined.
  void Stop() {
    made.second();
    bg.Join();
  }
  // The order of these members matters. The thread starts while bg is being built and uses made
  // and err, so both must exist by then. err may be read only after Stop(), when the thread can no
  // longer write it.
  std::pair<base::Context, base::CancelFunc> made;
  base::Error err;
  Background bg;
};

TEST(AgentTest, RunWithoutLinkWaitsForLinkRequest) {
  fakes::Rig rig;
  auto cfg = rig.Base();
  // This sleeper does not release by itself, so the agent stays parked in its first wait and the
  // phase holds still for the checks.
  fakes::Sleeper sleeper(&rig.clock);
  cfg.Sleep = sleeper.Func();
  auto a = New(cfg);
  {
    Running r(*a, false);
    ASSERT_TRUE(Eventually([&] { return a->Status().Phase == PhaseNotLinked; }));
    EXPECT_TRUE(rig.server->locked([&] { return rig.server->starts.empty(); }));
    a->Link();
    ASSERT_TRUE(Eventually([&] { return a->Status().Phase == PhaseWaiting; }));
    EXPECT_EQ(rig.server->locked([&] { return rig.server->starts.size(); }), 1u);
    r.Stop();
    EXPECT_FALSE(r.err);
  }
  // A device code was made and saved unpaired before the first request.
  ASSERT_FALSE(rig.store->saves.empty());
  EXPECT_EQ(rig.store->saves[0].DeviceCode.size(), 43u);
  EXPECT_FALSE(rig.store->saves[0].Paired);
}

TEST(AgentTest, RunLinkNowOnUnlinkedStateStartsAtOnce) {
  fakes::Rig rig;
  rig.store->state = {"", true, "x"};  // paired without a code counts as not linked
  auto cfg = rig.Base();
  fakes::Sleeper sleeper(&rig.clock);
  cfg.Sleep = sleeper.Func();
  auto a = New(cfg);
  Running r(*a, true);
  // The status is stored before its callback runs and the page opens; wait for all three.
  ASSERT_TRUE(Eventually([&] {
    return a->Status().Phase == PhaseWaiting && rig.Statuses().size() >= 2 && !rig.Opened().empty();
  }));
  auto statuses = rig.Statuses();
  EXPECT_EQ(statuses[0].Phase, PhaseLinking);  // never shown as not linked first
  EXPECT_EQ(rig.Opened(),
            std::vector<std::string>{"https://orvel.example/pc?code=ABCD-EFGH&for=mac"});
}

TEST(AgentTest, RunLinkNowOnLinkedStateReports) {
  fakes::Rig rig;
  rig.store->state = {"dc", true, "Studio"};
  auto cfg = rig.Base();
  fakes::Sleeper sleeper(&rig.clock);
  cfg.Sleep = sleeper.Func();
  auto a = New(cfg);
  Running r(*a, true);
  // The first sleep comes after the first report, so from here the status and the recorded report
  // are settled. The clock stands still until a release, which makes LastReport() equal to Now().
  sleeper.WaitCall(1);
  EXPECT_EQ(a->Status(), (Status{PhaseLinked, "Studio", "", false}));
  EXPECT_TRUE(rig.server->locked([&] { return rig.server->starts.empty(); }));
  // The saved device code is what the reports use as their token.
  EXPECT_EQ(rig.server->locked([&] { return rig.server->reports[0].token; }), "dc");
  EXPECT_EQ(a->LastReport(), rig.clock.Now());
  r.Stop();
  EXPECT_FALSE(r.err);
}

TEST(AgentTest, RunTwiceAndBrokenState) {
  fakes::Rig rig;
  rig.store->loadError = base::Errorf("parsing /x/agent.json: bad");
  auto a = New(rig.Base());
  Running r(*a, false);
  // Waiting for this phase makes sure that the first Run has started, so the second is refused at
  // once. It also shows that a state that can't be read is treated as not linked and does not end
  // Run.
  ASSERT_TRUE(Eventually([&] { return a->Status().Phase == PhaseNotLinked; }));
  base::Error e = a->Run(base::Context::Background(), false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "agent already running");
  EXPECT_TRUE(
      rig.log.Has("could not read the saved state, starting afresh: parsing /x/agent.json: bad"));
}

}  // namespace
}  // namespace orvel::agent
