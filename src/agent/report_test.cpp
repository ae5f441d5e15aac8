/*
 * Runs the report loop against scripted server answers, a fake clock and fake sleeps, and checks
 * its pauses, statuses, log lines and the reports it sent. Most tests run the loop on the test's
 * own thread through a rig that cancels the context once the answers are used up, so the last
 * report in those runs is a cancelled one. The remote-control test instead runs the loop in the
 * background and steps it by waiting for a numbered sleep and then releasing it. One test calls
 * the specs builder directly, without a loop.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "base/files.h"
#include "store/state.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The reporting loop over scripted answers; when they run out the agent is cancelled.
struct ReportRig : fakes::Rig {
  // The loop runs on the test's thread, where nobody could release a sleep, so these sleeps have
  // to end by themselves.
  fakes::Sleeper sleeper{&clock, true};
  std::deque<base::Result<api::ReportAnswer>> answers;
  std::unique_ptr<Agent> agent;
  // first is the context the loop runs under; second cancels it.
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  std::function<void(int)> beforeAnswer;  // called with the report's number (from 1)
  int n = 0;

  // The handler counts the report before the hook runs, so beforeAnswer can change the agent while
  // that report is in flight.
  ReportRig() {
    server->onReport = [this](const base::Context&) -> base::Result<api::ReportAnswer> {
      n++;
      if (beforeAnswer) beforeAnswer(n);
      if (answers.empty()) {
        // Cancelling before returning the error matters: the loop looks at the context first and
        // leaves without treating the error as a failed report.
        ctx.second();
        return base::Errorf("machine_report: canceled");
      }
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
  }
  Config Cfg() {
    auto c = Base();
    c.Sleep = sleeper.Func();
    return c;
  }
  // The link is written straight into the state after the agent is made, so no pairing is needed;
  // "dc" is the device code sent as the token and "Studio" the name.
  void Make(Config c) {
    agent = New(std::move(c));
    AgentPeer::state(*agent) = {"dc", true, "Studio"};
  }
  // Blocks until the answers run out or an "unknown" answer ends the loop.
  void Loop() { AgentPeer::reportLoop(*agent, ctx.first); }
  // One entry per report, the cancelled last one included. It also checks that a version goes out
  // exactly when specs do.
  std::vector<bool> WithSpecs() {
    std::vector<bool> out;
    for (const auto& r : server->reports) {
      out.push_back(r.specs.has_value());
      EXPECT_EQ(r.version.empty(), !r.specs.has_value());
    }
    return out;
  }
};

// The default interval 0 means no wish from the service, which the loop turns into 10 s.
api::ReportAnswer Ok(std::int64_t interval = 0) { return {"ok", interval}; }

TEST(ReportTest, PausesFollowTheServiceInterval) {
  ReportRig rig;
  rig.answers = {Ok(0), Ok(-3), Ok(300), Ok(1), Ok(30)};
  rig.Make(rig.Cfg());
  rig.Loop();
  // 0 and -3 fall back to 10 s, 300 is capped at 60 s, and 1 and 30 are within the range and stay.
  EXPECT_THAT(rig.sleeper.Durations(), ElementsAre(10s, 10s, 60s, 1s, 30s));
  // 81 s is the sum of the first four pauses, 10 + 10 + 60 + 1; the fifth pause comes after the
  // last successful report.
  EXPECT_EQ(rig.agent->LastReport(), base::FromUnix(1700000000) + 81s);  // at the last report
  EXPECT_EQ(rig.server->reports[0].token, "dc");
  EXPECT_EQ(rig.server->reports[1].sample["uptime"], 2);  // a new sample every round
}

TEST(ReportTest, SpecsGoWithTheFirstReportAndWhenStale) {
  ReportRig rig;
  rig.answers = {Ok(), Ok(), Ok(), Ok()};
  rig.beforeAnswer = [&](int n) {
    // Set while report 2 is in flight, so its success cannot hide the mark: the loop picks it up
    // before report 3 and sends the specs again.
    if (n == 2) AgentPeer::specsStale(*rig.agent) = true;
  };
  rig.Make(rig.Cfg());
  AgentPeer::specsSent(*rig.agent) = true;  // left over from an earlier link
  rig.Loop();
  // Four answered reports and the cancelled fifth. Report 1 carries specs despite the leftover
  // flag, because the loop clears it on entry.
  EXPECT_THAT(rig.WithSpecs(), ElementsAre(true, false, true, false, false));
  EXPECT_EQ(rig.server->reports[0].version, "1.2.3");
  EXPECT_EQ(rig.measurer->specs.load(), 1);  // measured once per run of the loop
  // No remote-control object: the plain specs.
  EXPECT_EQ(base::DumpJson(*rig.server->reports[0].specs), R"({"hostname":"mac","cores":8})");
}

TEST(ReportTest, FailuresBackOffAndKeepSpecsPending) {
  ReportRig rig;
  rig.answers = {base::Errorf("machine_report: HTTP 500"), api::ReportAnswer{"weird", 0}, Ok(),
                 base::Errorf("machine_report: timeout"), Ok()};
  rig.Make(rig.Cfg());
  rig.Loop();
  // The two failures wait 5 s and 10 s, the success pauses for the default 10 s and resets the
  // backoff, so the next failure starts again at 5 s.
  EXPECT_THAT(rig.sleeper.Durations(), ElementsAre(5s, 10s, 10s, 5s, 10s));
  // Specs are repeated until report 3 succeeds. The timeout of report 4 does not bring them back,
  // since they had already arrived.
  EXPECT_THAT(rig.WithSpecs(), ElementsAre(true, true, true, false, false, false));
  EXPECT_TRUE(rig.log.Has("report failed: machine_report: HTTP 500; trying again in 5s"));
  EXPECT_TRUE(rig.log.Has(
      "report failed: machine_report: unexpected status \"weird\"; trying again in 10s"));
  std::vector<Phase> phases;
  for (const auto& s : rig.Statuses()) phases.push_back(s.Phase);
  // Two failures in a row give a single PhaseOffline entry, as the status is the same both times.
  EXPECT_THAT(phases,
              ElementsAre(PhaseLinked, PhaseOffline, PhaseLinked, PhaseOffline, PhaseLinked));
  EXPECT_EQ(rig.Statuses()[1], (Status{PhaseOffline, "Studio", "", false}));
  // Cancellation during the last report is not logged as a failure.
  EXPECT_EQ(rig.log.Count("report failed"), 3u);
}

TEST(ReportTest, UnknownForgetsTheLinkAfterStoppingTheLoops) {
  ReportRig rig;
  std::string dir = (std::filesystem::temp_directory_path() / "agent-report-XXXXXX").string();
  // mkdtemp replaces the X characters in dir itself, so the path must be used only after this
  // call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  auto file = std::make_shared<store::File>(dir + "/agent.json");
  ASSERT_FALSE(file->Save({"dc", true, "Studio"}));

  auto remote = std::make_shared<fakes::Remote>();
  auto games = std::make_shared<fakes::Watcher>();
  // Nothing releases these sleeps, so the background loops' waits can end only by being cut when
  // the loops are stopped.
  fakes::Sleeper loopSleeps(&rig.clock);
  auto cfg = rig.Cfg();
  cfg.Store = file;
  cfg.Repos = std::make_shared<fakes::Scanner>();
  cfg.Games = games;
  cfg.Remote = remote;
  rig.Make(cfg);
  AgentPeer::reposSleep(*rig.agent) = loopSleeps.Func();
  AgentPeer::gamesSleep(*rig.agent) = loopSleeps.Func();
  AgentPeer::remoteSleep(*rig.agent) = loopSleeps.Func();
  rig.answers = {Ok(), api::ReportAnswer{"unknown", 0}};
  rig.beforeAnswer = [&](int n) {
    if (n == 1) {
      // Holding back the first answer until three sleeps have begun makes sure that there are
      // three running loops to stop when "unknown" arrives.
      loopSleeps.WaitCall(3);  // all three loops are waiting
      EXPECT_TRUE(AgentPeer::reposOn(*rig.agent));
    }
  };
  rig.Loop();

  EXPECT_EQ(remote->closed.load(), 1);
  EXPECT_FALSE(AgentPeer::reposOn(*rig.agent));
  for (std::size_t i = 1; i <= 3; i++) EXPECT_EQ(loopSleeps.WaitEnd(i), fakes::Sleeper::End::kCut);
  // The link is gone from the file as well as from memory, so a restart would not bring it back.
  EXPECT_EQ(*base::ReadFile(file->Path(), 64 << 20), "{}\n");
  EXPECT_EQ(AgentPeer::state(*rig.agent), store::State{});
  EXPECT_EQ(rig.agent->Status(), (Status{PhaseNotLinked, "", "", false}));
  EXPECT_TRUE(rig.log.Has("Orvel no longer knows this PC (removed in Orvel); forgetting the link"));
  // The "unknown" answer returned from the loop while its context was still live, so the stops
  // came from the loop's own exit guard.
  EXPECT_FALSE(rig.ctx.first.done());  // it ended by itself
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(ReportTest, SwitchingRemoteControlOnResendsTheSpecs) {
  fakes::Rig rig;
  // Separate sleepers let the test step the report loop and the commands loop independently.
  fakes::Sleeper reportSleeps(&rig.clock), remoteSleeps(&rig.clock);
  auto remote = std::make_shared<fakes::Remote>();
  auto cfg = rig.Base();
  cfg.Sleep = reportSleeps.Func();
  cfg.Remote = remote;
  auto a = New(cfg);
  AgentPeer::remoteSleep(*a) = remoteSleeps.Func();
  AgentPeer::state(*a) = {"dc", true, "Studio"};
  // The commands loop has had its first round before the first sample.
  rig.measurer->onSample = [&](int n) {
    // Holds the first sample until the commands loop is waiting, so the order of the two loops is
    // the same in every run.
    if (n == 1) remoteSleeps.WaitCall(1);
  };
  auto made = base::WithCancel(base::Context::Background());
  fakes::Background bg([&] { AgentPeer::reportLoop(*a, made.first); });
  reportSleeps.WaitCall(1);
  reportSleeps.Release();
  reportSleeps.WaitCall(2);
  remote->enabled = true;
  a->RemoteChanged();
  // The commands loop is back in its wait, so it has dealt with the switch before the third report
  // is let go.
  remoteSleeps.WaitCall(2);
  reportSleeps.Release();
  reportSleeps.WaitCall(3);
  made.second();
  bg.Join();

  auto reports = rig.server->locked([&] { return rig.server->reports; });
  ASSERT_EQ(reports.size(), 3u);
  ASSERT_TRUE(reports[0].specs.has_value());
  EXPECT_EQ((*reports[0].specs)["remote"]["enabled"], false);
  EXPECT_FALSE(reports[1].specs.has_value());
  ASSERT_TRUE(reports[2].specs.has_value());
  // Specs are measured once, but the remote part is added for each sending, so the resend shows
  // the new setting.
  EXPECT_EQ((*reports[2].specs)["remote"]["enabled"], true);
  EXPECT_EQ(reports[2].version, "1.2.3");
  EXPECT_TRUE(rig.log.Has("remote: remote control from Orvel is now allowed"));
  EXPECT_EQ(remote->closed.load(), 1);
}

TEST(ReportTest, SpecsCarryTheRemoteDescription) {
  fakes::Rig rig;
  auto remote = std::make_shared<fakes::Remote>();
  auto cfg = rig.Base();
  cfg.Remote = remote;
  auto a = New(cfg);
  measure::Specs specs;
  specs.Hostname = "mac";
  remote->enabled = true;
  auto j = AgentPeer::withRemote(*a, specs);
  // Only the host name and the remote part are there: specs fields left unset add no keys.
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j.begin().key(), "hostname");  // the specs first, at the top level
  EXPECT_EQ(j["remote"]["enabled"], true);
  EXPECT_EQ(j["remote"]["os"], "macOS");
  EXPECT_FALSE(j.contains("net"));
  // The same agent now gives a "net" part, so the description is asked for on each call and not
  // remembered.
  remote->withNet = true;
  EXPECT_EQ(base::DumpJson(AgentPeer::withRemote(*a, specs)["net"]),
            R"({"mac":"aa:bb:cc:dd:ee:ff","broadcast":"192.168.1.255","iface":"en0"})");
}

}  // namespace
}  // namespace orvel::agent
