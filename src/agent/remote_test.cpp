/*
 * Runs the remote command loop on a background thread against a scripted server and a fake remote,
 * and checks its pauses, reports, log lines and flags. A pause blocks in the fake sleeper until it
 * is released, cut short or cancelled. That makes WaitCall the meeting point of the two threads:
 * when the n-th pause has begun, the round before it is complete and can be checked. Cancelling
 * the context ends the loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "remote/remote.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;
using fakes::Sleeper;
using ::testing::ElementsAre;

// The commands loop on its own thread, its waits driven by the test.
struct RemoteRig : fakes::Rig {
  // Built without the flag that lets pauses return at once, so the loop stands still until the
  // test lets it go on.
  Sleeper sleeper{&clock};
  std::shared_ptr<fakes::Remote> remote = std::make_shared<fakes::Remote>();
  std::unique_ptr<Agent> agent;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<fakes::Background> bg;
  std::deque<base::Result<api::CommandsAnswer>> answers;

  RemoteRig() {
    auto c = Base();
    c.Remote = remote;
    agent = New(c);
    // The loop pauses through remoteSleep, not through the config's Sleep, so the fake has to be
    // put in here.
    AgentPeer::remoteSleep(*agent) = sleeper.Func();
    server->onTake = [this](const base::Context&) -> base::Result<api::CommandsAnswer> {
      // The hook runs on the loop's thread, so the lock guards the queue against the test's
      // thread.
      std::lock_guard<std::mutex> l(mu);
      // With the script used up, the answer is a plain success without commands; interval 0 then
      // gives the usual 10 s pause.
      if (answers.empty()) return api::CommandsAnswer{"ok", 0, {}};
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
  // The thread is joined in the destructor's body, before the members it uses, such as mu and
  // answers, are destroyed.
  ~RemoteRig() { Stop(); }
  void Start() {
    bg = std::make_unique<fakes::Background>(
        [this] { AgentPeer::remoteLoop(*agent, ctx.first, "dc"); });
  }
  // Cancel comes first, as the join would otherwise wait for a loop that has no reason to end. A
  // test may call this itself, and the destructor then runs it again.
  void Stop() {
    ctx.second();
    if (bg) bg->Join();
  }
  int Takes() {
    return server->locked([&] { return server->takes; });
  }
  std::mutex mu;
};

api::CommandsAnswer Ok(std::int64_t interval, std::vector<api::Command> commands = {}) {
  return {"ok", interval, std::move(commands)};
}

TEST(RemoteLoopTest, OffMeansNoRequestsAndASwitchWakesTheLoop) {
  RemoteRig rig;
  rig.Start();
  // Even when remote control is off the loop pauses for 10 s and then looks at the switch again.
  EXPECT_EQ(rig.sleeper.WaitCall(1), 10s);
  EXPECT_EQ(rig.Takes(), 0);
  // exchange clears the flag as well as reading it, so the check after the switch sees a newly set
  // flag and not this one.
  EXPECT_TRUE(AgentPeer::specsStale(*rig.agent).exchange(false));  // the first round

  // Set before the wake-up, because the loop reads the switch as soon as its pause is cut.
  rig.remote->enabled = true;
  rig.agent->RemoteChanged();
  EXPECT_EQ(rig.sleeper.WaitEnd(1), Sleeper::End::kCut);
  EXPECT_EQ(rig.sleeper.WaitCall(2), 10s);
  EXPECT_EQ(rig.Takes(), 1);
  EXPECT_TRUE(AgentPeer::specsStale(*rig.agent).exchange(false));

  rig.remote->enabled = false;
  // Here the pause just runs out, without RemoteChanged: the loop also finds the new value by
  // itself in its next round.
  rig.sleeper.Release();
  rig.sleeper.WaitCall(3);
  EXPECT_EQ(rig.Takes(), 1);
  EXPECT_TRUE(AgentPeer::specsStale(*rig.agent).load());
  // The first round only records the switch, so there are two lines for two changes and none for
  // the start.
  EXPECT_THAT(rig.log.Lines(), ElementsAre("remote: remote control from Orvel is now allowed",
                                           "remote: remote control from Orvel is now off"));
  // Joins the thread, so the remote has been closed by the time the count is read.
  rig.Stop();
  EXPECT_EQ(rig.remote->closed.load(), 1);
}

TEST(RemoteLoopTest, PollingPauses) {
  struct Case {
    base::Result<api::CommandsAnswer> answer;
    bool live;
    base::Duration want;
  };
  // The order matters, as one loop handles all the answers and keeps its backoff between them. The
  // timeouts give 5 s and 10 s, the odd status pauses 60 s without touching the backoff, and the
  // next timeout gives 20 s. The success then resets it, so the last error starts again at 5 s.
  std::vector<Case> cases = {
      {Ok(0), false, 10s},
      {Ok(-1), false, 10s},
      {Ok(3), false, 3s},
      {Ok(3), true, 2s},  // a live session: at most 2 s
      {Ok(1), true, 1s},
      {Ok(500), false, 60s},
      {base::Errorf("machine_commands_take: timeout"), false, 5s},
      {base::Errorf("machine_commands_take: timeout"), false, 10s},
      {api::CommandsAnswer{"weird", 3, {}}, false, 60s},  // backoff kept
      {base::Errorf("machine_commands_take: timeout"), false, 20s},
      {Ok(0), false, 10s},
      {base::Errorf("machine_commands_take: HTTP 500"), false, 5s},  // reset by the success
  };
  RemoteRig rig;
  rig.remote->enabled = true;
  // Each answer's live-session flag is in force while it is handled.
  std::atomic<std::size_t> at{0};
  rig.server->onTake = [&](const base::Context&) {
    std::size_t i = at++;
    // Set while the request is answered, because the loop asks about the session after it has the
    // answer.
    rig.remote->active = i < cases.size() && cases[i].live;
    return i < cases.size() ? cases[i].answer : Ok(0);
  };
  rig.Start();
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(rig.sleeper.WaitCall(i + 1), cases[i].want) << "answer " << i;
    rig.sleeper.Release();
  }
  // Waits for one more round, which shows that the loop goes on after the last error.
  rig.sleeper.WaitCall(cases.size() + 1);
  // Three timeouts but one line: an error is logged only when the one before has been cleared by a
  // success. The HTTP 500 comes after such a success and so gets its own line.
  EXPECT_EQ(
      rig.log.Count("remote: asking Orvel for commands failed: machine_commands_take: timeout"),
      1u);
  EXPECT_EQ(
      rig.log.Count("remote: asking Orvel for commands failed: machine_commands_take: HTTP 500"),
      1u);
}

// One batch of seven commands covers the kinds of outcome: an error with a Failure, an error
// without one, data, a follow-up action with three different answers to its report, and null data.
TEST(RemoteLoopTest, CommandOutcomesAreReportedAndPowerWaitsForTheAnswer) {
  RemoteRig rig;
  rig.remote->enabled = true;
  std::atomic<int> ran1{0}, ran2{0}, ran3{0};
  std::atomic<bool> limited{false};
  rig.remote->onHandle = [&](const base::Context& ctx,
                             const std::string& kind) -> base::Result<remote::Result> {
    auto dl = ctx.deadline();
    // The handler must be given the 30 s limit. The range allows up to a second to pass between
    // setting the deadline and reading it here.
    limited = dl && *dl - std::chrono::steady_clock::now() > 29s &&
              *dl - std::chrono::steady_clock::now() <= 30s;
    if (kind == "bogus") {
      base::Error f = base::Error::WithPayload("unknown_kind: unknown command",
                                               remote::Failure{"unknown_kind", "unknown command"});
      return base::Wrapf(f, "handling bogus");  // found also when wrapped
    }
    if (kind == "plain") return base::Errorf("disk full");
    remote::Result r;
    if (kind == "volume") r.Data["level"] = 5;
    if (kind == "power1") r.After = [&] { ran1++; };
    if (kind == "power2") r.After = [&] { ran2++; };
    if (kind == "power3") r.After = [&] { ran3++; };
    // A null result must reach the server as an empty object, as the last entry of the expected
    // reports shows.
    if (kind == "nulldata") r.Data = nullptr;
    return r;
  };
  rig.server->onFinish = [](const base::Context&,
                            const fakes::Server::Finish& f) -> base::Result<api::FinishAnswer> {
    // p1 is refused, the report of p2 fails, and the rest are accepted, p3 among them.
    if (f.id == "p1") return api::FinishAnswer{"gone"};
    if (f.id == "p2") return base::Errorf("machine_commands_finish: no connection");
    return api::FinishAnswer{"ok"};
  };
  rig.answers.push_back(Ok(0, {{"b", "bogus", {"{}"}},
                               {"x", "plain", {}},
                               {"v", "volume", {"{\"level\":5}"}},
                               {"p1", "power1", {}},
                               {"p2", "power2", {}},
                               {"p3", "power3", {}},
                               {"n", "nulldata", {}}}));
  rig.Start();
  // The loop pauses only after the whole batch, so all seven commands have been run and reported
  // by now.
  rig.sleeper.WaitCall(1);

  // Each entry is the kind, a space and the raw arguments, so a command without arguments ends in
  // a space.
  EXPECT_THAT(rig.remote->Handled(), ElementsAre("bogus {}", "plain ", "volume {\"level\":5}",
                                                 "power1 ", "power2 ", "power3 ", "nulldata "));
  EXPECT_TRUE(limited.load());
  auto fin = rig.server->locked([&] { return rig.server->finishes; });
  ASSERT_EQ(fin.size(), 7u);
  std::vector<std::string> got;
  for (const auto& f : fin)
    got.push_back(f.id + (f.ok ? " ok " : " failed ") + base::DumpJson(f.result));
  EXPECT_THAT(got,
              ElementsAre(R"(b failed {"error":"unknown_kind","message":"unknown command"})",
                          R"(x failed {"error":"failed","message":"disk full"})",
                          R"(v ok {"level":5})", "p1 ok {}", "p2 ok {}", "p3 ok {}", "n ok {}"));
  // Not when the service no longer wanted the answer; yes when the answer could not get through.
  EXPECT_EQ(ran1.load(), 0);
  EXPECT_EQ(ran2.load(), 1);
  EXPECT_EQ(ran3.load(), 1);
  EXPECT_TRUE(rig.log.Has("remote: bogus not done: unknown command"));
  EXPECT_TRUE(rig.log.Has("remote: plain not done: disk full"));
  EXPECT_TRUE(rig.log.Has("remote: Orvel no longer wanted the answer to power1 (gone)"));
  EXPECT_TRUE(rig.log.Has(
      "remote: could not tell Orvel how power2 went: machine_commands_finish: no connection"));
}

// Text from the server goes into the log shortened and on one line: a line break becomes a
// backslash and an n, and a kind of 102400 characters is cut to 200 and an ellipsis.
TEST(RemoteLoopTest, ForgedAndHugeKindsGiveOneShortLineEach) {
  RemoteRig rig;
  rig.remote->enabled = true;
  rig.remote->onHandle = [](const base::Context&,
                            const std::string&) -> base::Result<remote::Result> {
    return base::Error::WithPayload("unsupported: unknown command",
                                    remote::Failure{"unsupported", "unknown command"});
  };
  // The part after the line break looks like a log line of the agent's own. It must stay inside
  // the "not done" line and not stand as an entry by itself.
  const std::string forged = "x\nremote: mouse and keyboard session opened from Orvel";
  const std::string huge(100 << 10, 'k');
  rig.server->onFinish = [&](const base::Context&,
                             const fakes::Server::Finish& f) -> base::Result<api::FinishAnswer> {
    // The status in the answer is as long as the kind and has a line break too, so the line that
    // prints both is also covered.
    if (f.id == "h") return api::FinishAnswer{"gone\n" + huge};
    return api::FinishAnswer{"ok"};
  };
  rig.answers.push_back(Ok(0, {{"f", forged, {}}, {"h", huge, {}}}));
  rig.Start();
  rig.sleeper.WaitCall(1);
  rig.Stop();
  auto lines = rig.log.Lines();
  std::vector<std::string> notDone;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_LT(l.size(), 600u) << l.substr(0, 80);
    if (base::Contains(l, "not done")) notDone.push_back(l);
  }
  EXPECT_THAT(notDone,
              ElementsAre("remote: x\\nremote: mouse and keyboard session opened from Orvel not "
                          "done: unknown command",
                          "remote: " + std::string(200, 'k') + "\u2026 not done: unknown command"));
  EXPECT_TRUE(rig.log.Has("remote: Orvel no longer wanted the answer to kkk"));
  // Found once, inside the "not done" line; the report of that command is accepted and logs
  // nothing.
  EXPECT_EQ(rig.log.Count("mouse and keyboard session opened"), 1u);
}

TEST(RemoteLoopTest, CancellingDuringACommandEndsTheLoopAndClosesRemote) {
  RemoteRig rig;
  rig.remote->enabled = true;
  rig.remote->onHandle = [&](const base::Context&, const std::string&) {
    // Cancels from inside the first command. The loop looks at the context after each command, so
    // the second, although already received, is not run.
    rig.ctx.second();
    return remote::Result{};
  };
  rig.answers.push_back(Ok(0, {{"1", "first", {}}, {"2", "second", {}}}));
  rig.Start();
  // Joined without Stop, which shows that the cancellation in the handler is enough to end the
  // loop.
  rig.bg->Join();
  EXPECT_THAT(rig.remote->Handled(), ElementsAre("first "));
  EXPECT_EQ(rig.remote->closed.load(), 1);
  // The loop left from within the batch and did not reach its pause.
  EXPECT_EQ(rig.sleeper.Count(), 0u);
}

}  // namespace
}  // namespace orvel::agent
