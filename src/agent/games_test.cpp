#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent.h"
#include "agent/fakes_test.h"

namespace orvel::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

games::Game G(std::string key, std::string name) {
  return {std::move(key), std::move(name), "steam", 0};
}

// The games loop with looks every (fake) 30 s. look(n) gives the games of the n-th look (from 1)
// and the loop is cancelled at the look after `last`.
struct GamesRig : fakes::Rig {
  fakes::Sleeper sleeper{&clock, true};
  std::shared_ptr<fakes::Watcher> watcher = std::make_shared<fakes::Watcher>();
  std::shared_ptr<fakes::GameStore> gameStore = std::make_shared<fakes::GameStore>();
  std::shared_ptr<games::SleepWatch> sleepWatch;
  std::unique_ptr<Agent> agent;
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Context::Background());
  base::Time t0 = clock.Now();

  void Run(int last, std::function<base::Result<std::vector<games::Game>>(int)> look,
           bool withStore = true) {
    auto c = Base();
    c.Games = watcher;
    if (withStore) c.GameStore = gameStore;
    c.SleepWatch = sleepWatch;
    agent = New(c);
    AgentPeer::gamesSleep(*agent) = sleeper.Func();
    watcher->onRunning = [&, last, look](const base::Context&) {
      int n = watcher->looks.load();
      if (n > last) ctx.second();  // looks 1..last count
      return look(n);
    };
    AgentPeer::gamesLoop(*agent, ctx.first, "dc");
  }
  // The sessions of each send, as "name open seconds".
  std::vector<std::vector<std::string>> Sends() {
    std::vector<std::vector<std::string>> out;
    for (const auto& body : server->games) {
      std::vector<std::string> one;
      for (const auto& s : body) {
        one.push_back(fmt::format("{} {} {}", s["name"].get<std::string>(),
                                  s["open"].get<bool>() ? "open" : "ended",
                                  s["seconds"].get<std::int64_t>()));
      }
      out.push_back(one);
    }
    return out;
  }
};

// Ended sessions of 90 s each, with ids counted from 0, so a test can tell from an id where a
// batch began.
std::vector<games::Session> Done(int n, base::Time start) {
  std::vector<games::Session> out;
  for (int i = 0; i < n; i++) {
    games::Session s;
    s.ID = fmt::format("id-{}", i);
    s.Key = fmt::format("steam:{}", i);
    s.Name = fmt::format("Game {}", i);
    s.Source = "steam";
    s.Start = start;
    s.End = start + 90s;
    s.Seconds = 90;
    out.push_back(s);
  }
  return out;
}

TEST(CountClosedTest, CountsEndedSessions) {
  std::vector<games::Session> s(3);
  s[1].Open = true;
  EXPECT_EQ(countClosed(s), 2u);
  EXPECT_EQ(countClosed({}), 0u);
}

TEST(GamesLoopTest, ShortSessionsAreDroppedLongOnesSentWhileOpenAndWhenEnded) {
  GamesRig rig;
  // A runs for 30 s (looks 1-2), B for 90 s (looks 1-4).
  rig.Run(10, [](int n) {
    // B is first seen at look 1 and has lasted 60 s at look 3, where it is sent. Look 4 is only 30
    // s later, so the next sends are at looks 5 and 7. The length stays at 90 s because it runs to
    // the last look that saw B.
    std::vector<games::Game> g;
    if (n <= 2) g.push_back(G("steam:1", "A"));
    if (n <= 4) g.push_back(G("steam:2", "B"));
    return g;
  });
  EXPECT_THAT(rig.sleeper.Durations(), ::testing::Each(30s));
  // B once it has lasted 60 s, then once a minute while open (not 30 s later), and when it
  // ended (2 min unseen). A never: it lasted under a minute.
  EXPECT_THAT(rig.Sends(), ElementsAre(ElementsAre("B open 60"), ElementsAre("B open 90"),
                                       ElementsAre("B open 90"), ElementsAre("B ended 90")));
  EXPECT_THAT(rig.log.Lines(), ElementsAre("games: running: A, B", "games: running: B",
                                           "games: nothing running", "games: sent B, 1m30s"));
  EXPECT_TRUE(rig.gameStore->Get().Open.empty());
  EXPECT_TRUE(rig.gameStore->Get().Done.empty());  // acknowledged
}

// Each name is cut on its own: three long names all show, in one line.
TEST(GamesLoopTest, RunningLineCutsEachName) {
  GamesRig rig;
  const std::string a(150, 'a'), b(150, 'b'), c(250, 'c');
  rig.Run(1, [&](int) {
    return std::vector<games::Game>{G("steam:1", a), G("steam:2", b), G("steam:3", c)};
  });
  ASSERT_FALSE(rig.log.Lines().empty());
  EXPECT_EQ(rig.log.Lines()[0],
            "games: running: " + a + ", " + b + ", " + std::string(200, 'c') + "\u2026");
}

TEST(GamesLoopTest, AnEndedSessionGoesOutAtOnceUnlessASendFailedWithinAMinute) {
  struct Case {
    bool failing;
    std::vector<int> sendLooks;
  } cases[] = {
      // A is sent every minute (looks 3, 5, 7); B ends at look 8 and goes out at once.
      {false, {3, 5, 7, 8}},
      // While sends fail, B waits for the minute after the failed send of look 7.
      {true, {3, 5, 7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    GamesRig rig;
    std::vector<int> looks;
    rig.server->onGames = [&](const base::Context&,
                              const base::OrderedJson&) -> base::Result<api::GamesAnswer> {
      // The look's number serves as the time of the send.
      looks.push_back(rig.watcher->looks.load());
      if (c.failing) return base::Errorf("machine_game_sessions_report: HTTP 503");
      return api::GamesAnswer{"ok"};
    };
    rig.Run(9, [](int n) {
      std::vector<games::Game> g{G("steam:1", "A")};
      // B is last seen at look 3, 90 s after the start. At look 7 exactly two minutes have passed,
      // which is not yet enough, so it ends at look 8.
      if (n <= 3) g.push_back(G("steam:2", "B"));
      return g;
    });
    EXPECT_EQ(looks, c.sendLooks);
  }
}

TEST(GamesLoopTest, FirstLookWithNothingRunningIsLogged) {
  GamesRig rig;
  rig.Run(3, [](int) { return std::vector<games::Game>{}; });
  EXPECT_THAT(rig.log.Lines(), ElementsAre("games: nothing running"));
  // An empty pending list leaves the loop before any send.
  EXPECT_TRUE(rig.server->games.empty());
}

TEST(GamesLoopTest, BatchesOfFiftyAndARejectedBatchIsSentAgainAMinuteLater) {
  GamesRig rig;
  // Put in the store before Run(), so the loop restores them as sessions that still have to be
  // sent.
  rig.gameStore->saved.Done = Done(120, rig.t0 - 1h);
  int calls = 0;
  rig.server->onGames = [&](const base::Context&,
                            const base::OrderedJson&) -> base::Result<api::GamesAnswer> {
    // Only the second call fails. At look 3 the 70 sessions that are left make a batch of 50 and
    // one of 20.
    if (++calls == 2) return base::Errorf("machine_game_sessions_report: HTTP 500");
    return api::GamesAnswer{"ok"};
  };
  rig.Run(4, [](int) { return std::vector<games::Game>{}; });
  std::vector<std::size_t> sizes;
  for (const auto& b : rig.server->games) sizes.push_back(b.size());
  // Look 1: 50 accepted, 50 refused; look 2 waits (30 s after a failure); look 3 sends 70.
  EXPECT_THAT(sizes, ElementsAre(50u, 50u, 50u, 20u));
  // The third send begins with the first session that was not accepted, so none of the first 50 is
  // repeated.
  EXPECT_EQ(rig.server->games[2][0]["id"], "id-50");
  EXPECT_EQ(rig.log.Count("games: sending the sessions failed (kept for later): "
                          "machine_game_sessions_report: HTTP 500"),
            1u);
  // A session is logged when its batch is accepted. The 50 that went out twice are therefore
  // logged once each.
  EXPECT_EQ(rig.log.Count("games: sent "), 120u);
  EXPECT_TRUE(rig.gameStore->Get().Done.empty());
}

TEST(GamesLoopTest, UnknownAndOddStatusesAreFailedSends) {
  GamesRig rig;
  rig.gameStore->saved.Done = Done(1, rig.t0 - 1h);
  // One answer for each expected send. After "ok" nothing is pending, so look 6 sends nothing and
  // the list is not read when empty.
  std::deque<std::string> statuses = {"unknown", "weird", "ok"};
  rig.server->onGames = [&](const base::Context&, const base::OrderedJson&) {
    auto s = statuses.front();
    statuses.pop_front();
    return api::GamesAnswer{s};
  };
  // Sends at looks 1, 3 and 5: a minute apart while failing.
  rig.Run(6, [](int) { return std::vector<games::Game>{}; });
  EXPECT_EQ(rig.server->games.size(), 3u);
  EXPECT_TRUE(rig.log.Has(
      "games: sending the sessions failed (kept for later): Orvel no longer knows this PC"));
  // Logged once until the next success.
  EXPECT_FALSE(rig.log.Has("unexpected status"));
  EXPECT_TRUE(rig.log.Has("games: sent Game 0, 1m30s"));
}

TEST(GamesLoopTest, ASessionInProgressSurvivesARestart) {
  GamesRig rig;
  games::Session s;
  s.ID = "kept-id";
  s.Key = "steam:9";
  s.Name = "Nine";
  s.Source = "steam";
  s.Start = rig.t0 - 100s;
  s.End = rig.t0 - 10s;
  s.Seconds = 90;
  s.Open = true;
  // A saved open session without an id is not taken up again. The sizes of 1 below show that it is
  // neither sent nor saved.
  games::Session noID = s;
  noID.ID = "";
  noID.Key = "steam:8";
  rig.gameStore->saved.Open = {s, noID};
  rig.Run(1, [](int) { return std::vector<games::Game>{G("steam:9", "Nine")}; });
  ASSERT_EQ(rig.server->games.size(), 1u);
  ASSERT_EQ(rig.server->games[0].size(), 1u);
  EXPECT_EQ(rig.server->games[0][0]["id"], "kept-id");
  // Look 1 is at t0 + 30 s and the session was last seen at t0 - 10 s. The gap of 40 s is short
  // enough to go on with the same session, and 90 + 40 gives 130.
  EXPECT_EQ(rig.server->games[0][0]["seconds"], 130);
  auto saved = rig.gameStore->Get();
  ASSERT_EQ(saved.Open.size(), 1u);
  EXPECT_EQ(saved.Open[0].ID, "kept-id");
}

TEST(GamesLoopTest, ReadAndLookFailuresAreLoggedOnce) {
  GamesRig rig;
  rig.gameStore->loadError = base::Errorf("decoding /x/games.json: bad");
  rig.gameStore->saveError = base::Errorf("replacing /x/games.json: denied");
  rig.Run(4, [](int n) -> base::Result<std::vector<games::Game>> {
    // The failure of look 1 sets the failing flag, which silences look 2. It stays set at looks 3
    // and 4, so the failing saves are not logged either. A has lasted just 30 s by then, and no
    // successful send clears the flag.
    if (n <= 2) return base::Errorf("listing processes: denied");
    return std::vector<games::Game>{G("steam:1", "A")};
  });
  EXPECT_THAT(
      rig.log.Lines(),
      ElementsAre("games: could not read the saved sessions, starting afresh: decoding "
                  "/x/games.json: bad",
                  "games: looking at the running programs failed: listing processes: denied",
                  "games: running: A"));
}

TEST(GamesLoopTest, SaveFailureIsLoggedWhenNotFailing) {
  GamesRig rig;
  rig.gameStore->saveError = base::Errorf("replacing /x/games.json: denied");
  rig.Run(2, [](int) { return std::vector<games::Game>{G("steam:1", "A")}; });
  EXPECT_EQ(rig.log.Count("games: could not save the sessions: replacing /x/games.json: denied"),
            2u);
}

TEST(GamesLoopTest, WithoutASessionsFileSessionsAreStillSent) {
  GamesRig rig;
  rig.Run(
      3, [](int) { return std::vector<games::Game>{G("steam:1", "A")}; }, false);
  EXPECT_THAT(rig.Sends(), ElementsAre(ElementsAre("A open 60")));
  EXPECT_EQ(rig.gameStore->saves, 0);
}

TEST(GamesLoopTest, SleepEndsSessionsAtTheLastSightingAndTheWakeLooksAfresh) {
  fakes::SleepRig rig;
  auto fake = std::static_pointer_cast<fakes::GameStore>(rig.gameStore);
  rig.watcher->Set({G("steam:1", "A")});
  rig.Start();
  rig.Looks(1, 4);  // A seen at 30, 60, 90 and 120 s
  rig.sleeper.WaitCall(5);
  rig.fake->Emit(true);  // cuts the fifth wait short
  rig.sleeper.WaitCall(6);
  auto saved = fake->Get();
  EXPECT_TRUE(saved.Open.empty());
  ASSERT_EQ(saved.Done.size(), 1u);
  EXPECT_EQ(saved.Done[0].End, rig.t0 + 120s);  // its last sighting, at once
  EXPECT_EQ(saved.Done[0].Seconds, 90);
  EXPECT_EQ(rig.watcher->looks.load(), 4);  // no look on the way to sleep

  rig.clock.Advance(8h);  // the night
  rig.fake->Emit(false);  // the wake: a look at once, without the 30 s
  rig.sleeper.WaitCall(7);
  EXPECT_EQ(rig.watcher->looks.load(), 5);
  rig.Looks(7, 8);
  rig.sleeper.WaitCall(9);
  ASSERT_EQ(rig.server->games.size(), 3u);
  std::string morning = base::FormatRFC3339NanoLocal(rig.t0 + 120s + 8h);
  std::string evening = base::FormatRFC3339NanoLocal(rig.t0 + 30s);
  EXPECT_THAT(fakes::SendsOf(*rig.server),
              ElementsAre("A open 60 " + evening, "A ended 90 " + evening, "A open 60 " + morning));
  EXPECT_TRUE(rig.log.Has("games: the machine is going to sleep"));
  EXPECT_TRUE(rig.log.Has("games: the machine woke up"));
}

TEST(GamesLoopTest, WithoutASleepWatchTheTwoMinuteRuleAloneHolds) {
  GamesRig rig;
  auto sw = std::make_shared<fakes::SleepWatch>();
  sw->fail = base::Errorf("connecting to the system bus: no such file");
  rig.sleepWatch = sw;
  const std::string line =
      "games: not watching for sleep: connecting to the system bus: no such file";
  // A for 90 s, then unseen: ended after two minutes as always. The first look waits (10 s at
  // most) for the watch's thread to have said why it does not watch, before the loop can end.
  rig.Run(9, [&](int n) {
    for (int i = 0; n == 1 && i < 10000 && rig.log.Count(line) == 0; i++) {
      std::this_thread::sleep_for(1ms);
    }
    std::vector<games::Game> g;
    if (n <= 4) g.push_back(G("steam:1", "A"));
    return g;
  });
  EXPECT_EQ(rig.log.Count(line), 1u);
  EXPECT_THAT(rig.Sends().back(), ElementsAre("A ended 90"));
}

}  // namespace
}  // namespace orvel::agent
