#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One link attempt over scripted answers; every pause returns at once and moves the clock.
struct PairRig : fakes::Rig {
  fakes::Sleeper sleeper{&clock, true};
  std::unique_ptr<Agent> agent;
  std::deque<base::Result<api::PairAnswer>> startAnswers, pollAnswers;

  // The hooks read the queues at call time, so a test may fill them after the rig is built, or
  // replace a hook altogether.
  PairRig() {
    server->onPairStart = [this](const base::Context&) { return next(startAnswers); };
    server->onPairPoll = [this](const base::Context&) { return next(pollAnswers); };
  }
  static base::Result<api::PairAnswer> next(std::deque<base::Result<api::PairAnswer>>& q) {
    // A script that has run out keeps answering "pending" without a code, so an attempt that
    // should have ended goes on to its deadline instead of failing on an empty queue.
    if (q.empty()) return api::PairAnswer{"pending"};
    auto r = q.front();
    q.pop_front();
    return r;
  }
  // Returns when the attempt is over, so results can be checked right after it. Tests that must
  // change the config or the saved state first build the agent themselves and call
  // AgentPeer::pair.
  void Pair(const base::Context& ctx = base::Context::Background()) {
    auto cfg = Base();
    cfg.Sleep = sleeper.Func();
    agent = New(cfg);
    AgentPeer::pair(*agent, ctx);
  }
  std::vector<Phase> Phases() {
    std::vector<Phase> out;
    for (const auto& s : Statuses()) out.push_back(s.Phase);
    return out;
  }
};

api::PairAnswer Answer(std::string status, std::string code = "", std::string name = "") {
  api::PairAnswer a;
  a.Status = std::move(status);
  a.UserCode = std::move(code);
  a.Name = std::move(name);
  return a;
}

// The full path: start, 3 s, a pending poll, 3 s, a paired poll. That makes one start, two polls
// and two pauses.
TEST(PairTest, ConfirmedCodeLinks) {
  PairRig rig;
  rig.startAnswers = {Answer("pending", "abcdefgh")};
  rig.pollAnswers = {Answer("pending"), Answer("paired", "", "Studio \"M2\"")};
  rig.Pair();

  ASSERT_EQ(rig.server->starts.size(), 1u);
  const std::string code = rig.server->starts[0];
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(rig.server->startName, "Studio");
  EXPECT_EQ(rig.server->startVersion, "1.2.3");
  EXPECT_EQ(rig.server->startSpecs["hostname"], "mac");
  EXPECT_THAT(rig.server->polls, ElementsAre(code, code));

  // Saved twice: the new code unpaired, then the link.
  ASSERT_EQ(rig.store->saves.size(), 2u);
  EXPECT_EQ(rig.store->saves[0], (store::State{code, false, ""}));
  EXPECT_EQ(rig.store->saves[1], (store::State{code, true, "Studio \"M2\""}));
  EXPECT_EQ(AgentPeer::state(*rig.agent), rig.store->saves[1]);

  // The pending poll brings no new code and so sets the same waiting status again; the repeat is
  // not expected in the list.
  EXPECT_THAT(rig.Phases(), ElementsAre(PhaseLinking, PhaseWaiting, PhaseLinked));
  EXPECT_EQ(rig.agent->Status(), (Status{PhaseLinked, "Studio \"M2\"", "", false}));
  // The link page gets the code in capitals with a dash, while the status carries it as the server
  // sent it.
  EXPECT_THAT(rig.Opened(), ElementsAre("https://orvel.example/pc?code=ABCD-EFGH&for=mac"));
  EXPECT_THAT(rig.sleeper.Durations(), ElementsAre(3s, 3s));
  EXPECT_TRUE(rig.log.Has("linking this PC"));
  EXPECT_TRUE(rig.log.Has("linked as \"Studio \\\"M2\\\"\""));
}

TEST(PairTest, AlreadyConfirmedPollsAtOnceWithoutShowingACode) {
  PairRig rig;
  rig.startAnswers = {Answer("paired")};
  rig.pollAnswers = {Answer("paired", "", "Mac")};
  auto cfg = rig.Base();
  cfg.Sleep = rig.sleeper.Func();
  rig.agent = New(cfg);
  // With a device code already in the state, no new one is made and the save that goes with it is
  // skipped. The single save expected below is therefore the finished link.
  AgentPeer::state(*rig.agent) = {"known-code", false, ""};
  AgentPeer::pair(*rig.agent, base::Context::Background());

  EXPECT_THAT(rig.server->starts, ElementsAre("known-code"));  // the code is reused
  EXPECT_THAT(rig.server->polls, ElementsAre("known-code"));
  EXPECT_TRUE(rig.Opened().empty());
  // A start answered with "paired" sets the wait to zero, and the poll that follows ends the
  // attempt, so there is no pause at all.
  EXPECT_TRUE(rig.sleeper.Durations().empty());
  EXPECT_THAT(rig.Phases(), ElementsAre(PhaseLinking, PhaseLinked));
  ASSERT_EQ(rig.store->saves.size(), 1u);
  EXPECT_EQ(rig.store->saves[0], (store::State{"known-code", true, "Mac"}));
}

// Pauses of 3 s follow the first start, the pending poll, the second start and the next pending
// poll. The expired answer adds none, which gives four.
TEST(PairTest, ExpiredCodeIsReplacedAndPageOpenedOnce) {
  PairRig rig;
  rig.startAnswers = {Answer("pending", "aaaabbbb"), Answer("pending", "ccccdddd")};
  rig.pollAnswers = {Answer("pending"), Answer("expired"), Answer("pending"),
                     Answer("paired", "", "M")};
  rig.Pair();
  EXPECT_EQ(rig.server->starts.size(), 2u);
  EXPECT_EQ(rig.server->starts[0], rig.server->starts[1]);  // same device code
  EXPECT_THAT(rig.Opened(), ElementsAre("https://orvel.example/pc?code=AAAA-BBBB&for=mac"));
  std::vector<std::string> codes;
  for (const auto& s : rig.Statuses()) {
    // Collapses repeats of the same code, so the list shows just the changes.
    if (s.Phase == PhaseWaiting && (codes.empty() || codes.back() != s.UserCode)) {
      codes.push_back(s.UserCode);
    }
  }
  // A pending poll without a code keeps showing the one before.
  EXPECT_THAT(codes, ElementsAre("aaaabbbb", "ccccdddd"));
  EXPECT_TRUE(rig.log.Has("the code expired; asking for a new one"));
  // After "expired" the new start goes out at once.
  EXPECT_THAT(rig.sleeper.Durations(), ElementsAre(3s, 3s, 3s, 3s));
}

// The page is opened only from a start answer that has a code. Here the code first arrives with a
// poll, so it is shown in the status but no page opens.
TEST(PairTest, StartWithoutCodeDoesNotOpenThePage) {
  PairRig rig;
  rig.startAnswers = {Answer("pending", "")};
  rig.pollAnswers = {Answer("pending", "abcdefgh"), Answer("paired", "", "M")};
  rig.Pair();
  EXPECT_TRUE(rig.Opened().empty());
  // Index 0 is the linking status set before the first request.
  EXPECT_EQ(rig.Statuses()[1], (Status{PhaseWaiting, "", "", true}));
  EXPECT_EQ(rig.Statuses()[2], (Status{PhaseWaiting, "", "abcdefgh", true}));
}

TEST(PairTest, FailuresBackOffShowOfflineAndEndAtTheDeadline) {
  PairRig rig;
  rig.server->onPairStart = [](const base::Context&) -> base::Result<api::PairAnswer> {
    return base::Errorf("machine_pair_start: connection refused");
  };
  rig.Pair();
  // 5+10+20+40+60·28 s run past 30 min; no request is sent after the deadline.
  auto d = rig.sleeper.Durations();
  // Checked before the first six pauses are copied, as the range below would otherwise run past
  // the end.
  ASSERT_GE(d.size(), 6u);
  EXPECT_THAT(std::vector<base::Duration>(d.begin(), d.begin() + 6),
              ElementsAre(5s, 10s, 20s, 40s, 60s, 60s));
  // The first four pauses make 75 s. If 60 s then repeats, 28 more give 1755 s, still under 1800
  // s, and the next gives 1815 s. The two bounds below say just that: the last pause is the one
  // that crosses the deadline.
  base::Duration total{};
  for (auto x : d) total += x;
  EXPECT_GE(total, 30min);
  EXPECT_LT(total - d.back(), 30min);
  // One start goes before each pause and none after the last, so the counts match.
  EXPECT_EQ(rig.server->starts.size(), d.size());
  EXPECT_TRUE(rig.server->polls.empty());
  EXPECT_TRUE(rig.log.Has("linking: machine_pair_start: connection refused; trying again in 5s"));
  EXPECT_TRUE(rig.log.Has("nobody typed the code within 30m0s; stopped linking"));
  EXPECT_EQ(rig.Statuses()[1], (Status{PhaseOffline, "", "", true}));
  EXPECT_EQ(rig.agent->Status(), (Status{PhaseNotLinked, "", "", false}));
  // The device code stays for the next attempt.
  EXPECT_EQ(rig.store->saves.size(), 1u);
  EXPECT_EQ(AgentPeer::state(*rig.agent).DeviceCode, rig.server->starts[0]);
}

// The statuses are linking, waiting, offline and not linked. The deadline is looked at only at the
// top of the loop, so the failed poll still shows offline and pauses once before the attempt ends.
TEST(PairTest, ClockJumpPastDeadlineWhileOffline) {
  PairRig rig;
  rig.startAnswers = {Answer("pending", "abcdefgh")};
  rig.server->onPairPoll = [&](const base::Context&) -> base::Result<api::PairAnswer> {
    rig.clock.Advance(31min);
    return base::Errorf("machine_pair_poll: timeout");
  };
  rig.Pair();
  EXPECT_EQ(rig.server->polls.size(), 1u);
  EXPECT_EQ(rig.Statuses().back(), (Status{PhaseNotLinked, "", "", false}));
  // While offline the code stays on show.
  EXPECT_EQ(rig.Statuses()[2], (Status{PhaseOffline, "", "abcdefgh", true}));
  EXPECT_TRUE(rig.log.Has("nobody typed the code within 30m0s; stopped linking"));
}

// An unknown status counts as a failure of the call that got it: "weird" leads to a second start
// and "nope" to a second poll.
TEST(PairTest, UnexpectedStatusesAreRetriedAsTheSameCall) {
  PairRig rig;
  rig.startAnswers = {Answer("weird"), Answer("pending", "abcdefgh")};
  rig.pollAnswers = {Answer("nope"), Answer("paired", "", "M")};
  rig.Pair();
  EXPECT_EQ(rig.server->starts.size(), 2u);
  EXPECT_EQ(rig.server->polls.size(), 2u);
  EXPECT_TRUE(
      rig.log.Has("linking: machine_pair_start: unexpected status \"weird\"; trying again in 5s"));
  // The backoff was reset by the successful start.
  EXPECT_TRUE(
      rig.log.Has("linking: machine_pair_poll: unexpected status \"nope\"; trying again in 5s"));
  // 5 s after the odd start, 3 s after the good one, then 5 s again after the odd poll. Without
  // the reset the last would be 10 s.
  EXPECT_THAT(rig.sleeper.Durations(), ElementsAre(5s, 3s, 5s));
}

// A code that is not made of letters, digits and "-" is never shown or opened: the answer is
// unreadable and the call is tried again.
TEST(PairTest, UnreadableCodesAreRetriedNeverShown) {
  const std::string bad[] = {
      "ab\x1b]0;pwned\x07"
      "cd",
      "abcd\refgh", "abcd\nefgh", std::string(300, 'a')};
  for (const auto& code : bad) {
    PairRig rig;
    rig.startAnswers = {Answer("pending", code), Answer("pending", "abcdefgh")};
    rig.pollAnswers = {Answer("pending", code), Answer("paired", "", "M")};
    rig.Pair();
    EXPECT_EQ(rig.server->starts.size(), 2u);
    for (const auto& s : rig.Statuses()) EXPECT_NE(s.UserCode, code);
    EXPECT_THAT(rig.Opened(), ElementsAre("https://orvel.example/pc?code=ABCD-EFGH&for=mac"));
    EXPECT_TRUE(rig.log.Has("linking: machine_pair_start: unreadable user code"));
    EXPECT_TRUE(rig.log.Has("linking: machine_pair_poll: unreadable user code"));
    EXPECT_THAT(rig.sleeper.Durations(), ElementsAre(5s, 3s, 5s));
  }
}

TEST(PairTest, CancelInFlightLeavesStatusAndLogAlone) {
  PairRig rig;
  auto made = base::WithCancel(base::Context::Background());
  base::Context ctx = made.first;
  rig.server->onPairStart = [&](const base::Context&) -> base::Result<api::PairAnswer> {
    // Cancels while the call is under way, so the attempt sees an error and a finished context
    // together. The context has to win, or the status would turn to offline.
    made.second();
    return base::Errorf("machine_pair_start: canceled");
  };
  rig.Pair(ctx);
  EXPECT_EQ(rig.agent->Status(), (Status{PhaseLinking, "", "", true}));
  EXPECT_FALSE(rig.log.Has("linking:"));
  EXPECT_TRUE(rig.sleeper.Durations().empty());
}

TEST(PairTest, BrowserFailureIsLoggedAndLinkingGoesOn) {
  PairRig rig;
  rig.startAnswers = {Answer("pending", "abcdefgh")};
  rig.pollAnswers = {Answer("paired", "", "M")};
  auto cfg = rig.Base();
  cfg.Sleep = rig.sleeper.Func();
  // The error is only logged; the poll still follows and links.
  cfg.OpenURL = [](const std::string&) { return base::Errorf("open: not found"); };
  rig.agent = New(cfg);
  AgentPeer::pair(*rig.agent, base::Context::Background());
  EXPECT_TRUE(rig.log.Has("could not open the browser: open: not found"));
  EXPECT_EQ(rig.agent->Status().Phase, PhaseLinked);
}

TEST(PairTest, PendingRequestIsServedByTheAttempt) {
  PairRig rig;
  rig.pollAnswers = {Answer("paired", "", "M")};
  auto cfg = rig.Base();
  cfg.Sleep = rig.sleeper.Func();
  rig.agent = New(cfg);
  // Leaves a link request waiting before the attempt begins. The attempt takes it at its start, so
  // the drain below finds nothing, and the one request does not remain for a second attempt.
  rig.agent->Link();
  AgentPeer::pair(*rig.agent, base::Context::Background());
  EXPECT_FALSE(AgentPeer::link(*rig.agent).drain());
}

}  // namespace
}  // namespace orvel::agent
