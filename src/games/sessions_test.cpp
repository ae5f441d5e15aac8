#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "games/games.h"
#include "games/test_util.h"

namespace orvel::games {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

const base::Time t0 = base::FromUnix(1700000000);

Tracker counting() {
  // The counter sits behind a shared pointer so that copies of the lambda, such as those
  // std::function makes, go on counting together.
  auto n = std::make_shared<int>(0);
  return Tracker([n] { return "id-" + std::to_string(++*n); });
}

const Game kDota{"steam:570", "Dota 2", "steam", 570};
const Game kHades{"epic:hades", "Hades", "epic", 0};

TEST(Tracker, ClosesAfterMoreThanTwoMinutes) {
  Tracker tr = counting();
  // Repeated sightings of the same game count as changes too, because End and Seconds move on.
  for (auto s : {0s, 30s, 60s, 90s}) EXPECT_TRUE(tr.Observe(t0 + s, {kDota}));
  EXPECT_FALSE(tr.Observe(t0 + 210s, {}));  // 120 s after the last sighting: still open
  ASSERT_EQ(tr.Saved().Open.size(), 1u);
  EXPECT_TRUE(tr.Saved().Open[0].Open);
  // The last sighting was at 90 s, and 211 - 90 = 121 is the first whole second past the limit.
  EXPECT_TRUE(tr.Observe(t0 + 211s, {}));
  auto saved = tr.Saved();
  EXPECT_TRUE(saved.Open.empty());
  ASSERT_EQ(saved.Done.size(), 1u);
  const Session& s = saved.Done[0];
  EXPECT_EQ(s.ID, "id-1");
  EXPECT_EQ(s.Key, "steam:570");
  EXPECT_EQ(s.AppID, 570);
  EXPECT_EQ(s.Start, t0);
  // The session ends at its last sighting, not at the moment the tracker gave up on it, so the
  // waiting time is not counted as play.
  EXPECT_EQ(s.End, t0 + 90s);
  EXPECT_EQ(s.Seconds, 90);
  EXPECT_FALSE(s.Open);
  EXPECT_EQ(tr.Pending(), saved.Done);
}

TEST(Tracker, EndAllClosesAtTheLastSightingForSleep) {
  Tracker tr = counting();
  EXPECT_FALSE(tr.EndAll());  // nothing open
  for (auto s : {0s, 30s, 60s, 90s}) tr.Observe(t0 + s, {kDota});
  tr.Observe(t0 + 60s, {kHades});
  tr.Observe(t0 + 90s, {kHades});
  EXPECT_TRUE(tr.EndAll());
  // Dota ends where it was last seen; Hades, 30 s long, leaves nothing.
  auto saved = tr.Saved();
  EXPECT_TRUE(saved.Open.empty());
  ASSERT_EQ(saved.Done.size(), 1u);
  EXPECT_EQ(saved.Done[0].Key, "steam:570");
  EXPECT_EQ(saved.Done[0].End, t0 + 90s);
  EXPECT_EQ(saved.Done[0].Seconds, 90);
  EXPECT_FALSE(saved.Done[0].Open);
  // Seen again a minute later (a short sleep): a new session, the pause in neither.
  tr.Observe(t0 + 150s, {kDota});
  ASSERT_EQ(tr.Saved().Open.size(), 1u);
  EXPECT_EQ(tr.Saved().Open[0].ID, "id-3");
  EXPECT_EQ(tr.Saved().Open[0].Start, t0 + 150s);
}

TEST(Tracker, ShortSessionsVanishAndGapsStartNewOnes) {
  Tracker tr = counting();
  EXPECT_TRUE(tr.Observe(t0, {kHades}));
  EXPECT_TRUE(tr.Observe(t0 + 30s, {kHades}));
  EXPECT_EQ(tr.Playing(), std::vector<std::string>{"Hades"});
  // The gap is 200 - 30 = 170 s, so the session closes. At 30 s it is too short to keep, yet
  // Observe still reports the change.
  EXPECT_TRUE(tr.Observe(t0 + 200s, {}));
  EXPECT_EQ(tr.Saved(), Saved{});
  EXPECT_TRUE(tr.Playing().empty());

  // 61 s, then back 150 s later: the first is closed and kept, the second is new.
  tr.Observe(t0 + 1000s, {kHades});
  tr.Observe(t0 + 1061s, {kHades});
  tr.Observe(t0 + 1211s, {kHades});
  auto saved = tr.Saved();
  ASSERT_EQ(saved.Done.size(), 1u);
  ASSERT_EQ(saved.Open.size(), 1u);
  EXPECT_EQ(saved.Done[0].Seconds, 61);
  // The vanished session used up "id-1", so the numbering goes on from 2.
  EXPECT_EQ(saved.Done[0].ID, "id-2");
  EXPECT_EQ(saved.Open[0].ID, "id-3");
  // The new session starts at the sighting that opened it, so its length is still zero.
  EXPECT_EQ(saved.Open[0].Seconds, 0);
}

TEST(Tracker, ClockGoingBackClosesAndUpdatesFollowTheGame) {
  Tracker tr = counting();
  tr.Observe(t0, {kDota});
  // The key is unchanged, so this is the same session with a new name and app id, not a second
  // one.
  tr.Observe(t0 + 100s, {Game{"steam:570", "Dota 2 Reborn", "steam", 571}});
  auto open = tr.Saved().Open;
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].Name, "Dota 2 Reborn");
  EXPECT_EQ(open[0].AppID, 571);
  EXPECT_EQ(open[0].Source, "steam");

  // One second before the start is enough to close it. End is still t0 + 100 s, so the 100 s
  // already played are kept.
  tr.Observe(t0 - 1s, {});
  EXPECT_TRUE(tr.Saved().Open.empty());
  ASSERT_EQ(tr.Saved().Done.size(), 1u);
  EXPECT_EQ(tr.Saved().Done[0].Seconds, 100);
}

TEST(Tracker, KeepsTheNewest500Done) {
  Tracker tr = counting();
  Saved restored;
  for (int i = 0; i < 500; i++) {
    // Each entry is closed and exactly 60 s long; the numbered ids show which ones survive the
    // trimming.
    restored.Done.push_back(
        Session{"old-" + std::to_string(i), "k", "n", "steam", 0, t0, t0 + 60s, 60, false});
  }
  tr.Restore(restored);
  tr.Observe(t0 + 1000s, {kDota});
  tr.Observe(t0 + 1060s, {kDota});
  // The gap of 940 s closes a session of exactly 60 s, which is kept. That makes 501 closed
  // sessions, so "old-0" at the front goes.
  tr.Observe(t0 + 2000s, {});
  auto done = tr.Saved().Done;
  ASSERT_EQ(done.size(), 500u);
  EXPECT_EQ(done.front().ID, "old-1");
  EXPECT_EQ(done.back().ID, "id-1");
}

TEST(Tracker, PendingOrderPlayingAndAck) {
  Tracker tr = counting();
  // A closed session first.
  tr.Observe(t0, {kDota});
  tr.Observe(t0 + 60s, {kDota});
  // The gap is 500 - 60 = 440 s, so this session is already in done before the next ones open.
  tr.Observe(t0 + 500s, {});
  // Then three open ones: Hades 75 s, "steam:b" 30 s, "steam:a" 75 s (same start as Hades).
  const Game a{"steam:a", "A", "steam", 0}, b{"steam:b", "B", "steam", 0};
  tr.Observe(t0 + 1000s, {kHades, a});
  tr.Observe(t0 + 1045s, {kHades, a, b});
  tr.Observe(t0 + 1075s, {kHades, a, b});
  EXPECT_EQ(tr.Playing(), (std::vector<std::string>{"Hades", "A", "B"}));  // "epic:" < "steam:"
  auto pending = tr.Pending();
  // B has run for 30 s, so it shows in Playing but not here: one closed session and two open ones
  // remain.
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0].Key, "steam:570");
  EXPECT_FALSE(pending[0].Open);
  EXPECT_EQ(pending[1].Key, "epic:hades");
  EXPECT_EQ(pending[2].Key, "steam:a");
  EXPECT_EQ(pending[1].Seconds, 75);

  // Open sessions in an accepted batch are not forgotten; a closed one is.
  tr.Ack({pending[1], pending[2]});
  // Both acknowledged copies say Open, so Ack collects no ids and returns early.
  EXPECT_EQ(tr.Pending().size(), 3u);
  // The id matches an entry in done, but the Open flag on the copy in the batch decides, so
  // nothing is removed.
  Session sameIdStillOpen = pending[0];
  sameIdStillOpen.Open = true;
  tr.Ack({sameIdStillOpen});
  EXPECT_EQ(tr.Pending().size(), 3u);
  tr.Ack({pending[0]});
  // What is left are the two sessions still running, which come from open and not from done.
  EXPECT_EQ(tr.Pending().size(), 2u);
  EXPECT_TRUE(tr.Saved().Done.empty());
}

TEST(Tracker, RestoreContinuesOrClosesOpenSessions) {
  Saved saved;
  // The two Hades entries share a key and differ in id and length, to show which one Restore
  // keeps.
  saved.Open = {Session{"s1", "steam:570", "Dota 2", "steam", 570, t0, t0 + 100s, 100, true},
                Session{"", "epic:x", "X", "epic", 0, t0, t0, 0, true},  // no id: dropped
                Session{"s3", "", "Y", "epic", 0, t0, t0, 0, true},      // no key: dropped
                Session{"s4", "epic:hades", "Hades", "epic", 0, t0, t0 + 10s, 10, true},
                Session{"s5", "epic:hades", "Hades", "epic", 0, t0, t0 + 90s, 90, true}};
  saved.Done = {Session{"d1", "xbox:halo", "Halo", "xbox", 0, t0, t0 + 70s, 70, false}};
  Tracker tr = counting();
  tr.Restore(saved);
  auto back = tr.Saved();
  ASSERT_EQ(back.Open.size(), 2u);
  EXPECT_EQ(back.Open[0].ID, "s5");  // later one with the same key wins; ties by key
  EXPECT_EQ(back.Open[1].ID, "s1");
  EXPECT_EQ(back.Done, saved.Done);

  // Dota seen again within two minutes of its last end continues; Hades, gone longer, closes.
  tr.Observe(t0 + 211s, {kDota});
  back = tr.Saved();
  ASSERT_EQ(back.Open.size(), 1u);
  EXPECT_EQ(back.Open[0].ID, "s1");
  // Length runs from the original start, so the 111 s between the restored end and this sighting
  // are included.
  EXPECT_EQ(back.Open[0].Seconds, 211);
  ASSERT_EQ(back.Done.size(), 2u);
  // Hades was last seen at 90 s, so its gap is 211 - 90 = 121 s. It joins behind the restored
  // "d1".
  EXPECT_EQ(back.Done[1].ID, "s5");
}

TEST(Uuid, VersionFourText) {
  // The fixed 4 is the version digit and [89ab] are the digits the variant bits allow.
  static const re2::RE2 form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string id = uuid();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(re2::RE2::FullMatch(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // A tracker made without an id function must fall back to uuid rather than call an empty
  // function.
  EXPECT_EQ(NewTracker().Observe(t0, {kDota}), true);
}

// Runs f with TZ set to zone, restoring the previous zone after.
template <class F>
void inZone(const char* zone, F f) {
  // The value is copied before setenv, which may invalidate a pointer obtained from getenv.
  std::string old = base::Getenv("TZ");
  // An unset TZ and an empty one mean different things, so the text alone is not enough to restore
  // the earlier state.
  bool had = std::getenv("TZ") != nullptr;
  ::setenv("TZ", zone, 1);
  ::tzset();
  // A failed ASSERT inside f returns from f alone, so the zone is still put back.
  f();
  if (had) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(SessionJson, OneLineKeysInOrderLocalTimes) {
  Saved s;
  s.Open = {Session{"u1", "steam:570", "Dota 2", "steam", 570,
                    base::FromUnix(1700000000, 250000000), base::FromUnix(1700000090, 0), 90,
                    true}};
  s.Done = {Session{"u2", "epic:hades", "Hades \"II\"", "epic", 0,
                    base::FromUnix(1700000000, 123456789), base::FromUnix(1700003600, 5), 3600,
                    false}};
  inZone("Europe/Paris", [&] {
    // Fractions of a second lose their trailing zeros: 250000000 ns becomes ".25", and a whole
    // second has no fraction. The second session has AppID 0 and therefore no "appid".
    EXPECT_EQ(
        base::DumpJson(base::OrderedJson(s)),
        R"({"open":[{"id":"u1","key":"steam:570","name":"Dota 2","source":"steam","appid":570,)"
        R"("started_at":"2023-11-14T23:13:20.25+01:00","ended_at":"2023-11-14T23:14:50+01:00",)"
        R"("seconds":90,"open":true}],"done":[{"id":"u2","key":"epic:hades","name":"Hades \"II\"",)"
        R"("source":"epic","started_at":"2023-11-14T23:13:20.123456789+01:00",)"
        R"("ended_at":"2023-11-15T00:13:20.000000005+01:00","seconds":3600,"open":false}]})");
  });
  EXPECT_EQ(base::DumpJson(base::OrderedJson(Saved{})), "{}");
}

TEST(SessionsFile, RoundTripAndFailures) {
  TempDir d;
  File f(d / "games.json");

  // No file yet: empty, no error.
  auto loaded = f.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, Saved{});

  Saved s;
  s.Open = {Session{"u1", "steam:570", "Dota 2", "steam", 570,
                    base::FromUnix(1700000000, 250000000), base::FromUnix(1700000090, 1), 90,
                    true}};
  s.Done = {Session{"u2", "epic:h", "H", "epic", 0, base::FromUnix(1700000000),
                    base::FromUnix(1700000061), 61, false}};
  inZone("America/St_Johns", [&] {  // a half-hour offset, west of UTC
    ASSERT_TRUE(f.Save(s).ok());
    std::string text = *base::ReadFile(f.Path(), 64 << 20);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("-03:30\""), std::string::npos) << text;
  });
  loaded = f.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The file was written with a -03:30 offset and is read here in another zone; the times still
  // match because the offset is part of the text.
  EXPECT_EQ(*loaded, s);
  struct stat st {};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  // Sessions are private to the user, so neither group nor others may read the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 1);

  // Unknown keys are ignored, "Z" times read, null means absent.
  d.Write(
      "games.json",
      R"({"extra":1,"done":[{"id":"x","key":"k","started_at":"2023-11-14T22:13:20Z","appid":null,"seconds":5,"open":false,"more":{}}]})");
  loaded = f.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The entry has no "name", "source" or "ended_at"; those fields simply keep their defaults.
  ASSERT_EQ(loaded->Done.size(), 1u);
  EXPECT_EQ(loaded->Done[0].Start, base::FromUnix(1700000000));
  EXPECT_EQ(loaded->Done[0].Seconds, 5);

  // Broken content: empty and an error naming the file.
  for (const char* bad :
       {"{not json", "[1,2]", R"({"open":{}})", R"({"done":[{"seconds":"5"}]})",
        R"({"done":[{"seconds":1.5}]})", R"({"done":[{"started_at":"yesterday"}]})",
        R"({"open":[{"open":"yes"}]})"}) {
    // The first text fails in the JSON parser. The others parse and are then refused by from_json,
    // so both error paths of Load are covered.
    d.Write("games.json", bad);
    loaded = f.Load();
    EXPECT_FALSE(loaded.ok()) << bad;
    if (!loaded.ok()) {
      EXPECT_NE(loaded.error().message().find("games.json"), std::string::npos);
    }
  }

  // Unreadable: a folder where the file should be. Saving over it fails and leaves no temporary.
  File dir(d.Mkdir("sub/games.json"));
  // The path exists, so this must not pass for the missing file that loads as empty.
  EXPECT_FALSE(dir.Load().ok());
  base::Error err = dir.Save(s);
  EXPECT_TRUE(err) << "saving over a folder";
  // The one entry is the folder named games.json itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / "sub"), {}), 1);

  // A missing folder: the save fails and the earlier file elsewhere is untouched.
  File nowhere(d / "missing/games.json");
  EXPECT_TRUE(nowhere.Save(s));
  ASSERT_TRUE(f.Save(s).ok());
}

}  // namespace
}  // namespace orvel::games
