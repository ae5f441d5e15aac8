#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/fake_clock.h"
#include "games/games.h"
#include "games/test_util.h"

namespace orvel::games {
namespace {

using base::testing::FakeClock;
using testing::ManifestText;
using testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::int64_t> ids(std::vector<Manifest> ms) {
  std::vector<std::int64_t> out;
  for (auto& m : ms) out.push_back(m.AppID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SteamIndex, ReadsManifestsOfEveryLibrary) {
  TempDir d;
  d.Write("A/steamapps/appmanifest_570.acf", ManifestText(570, "Dota 2", "dota 2 beta"));
  d.Write("A/steamapps/appmanifest_10.acf", ManifestText(10, "", "Counter-Strike"));
  // Passed over: not a manifest name, no app id, a directory, an oversized file.
  d.Write("A/steamapps/libraryfolders.vdf", ManifestText(99, "x", "nope"));
  d.Write("A/steamapps/appmanifest_11.acf", ManifestText(0, "Zero", "zero"));
  d.Mkdir("A/steamapps/appmanifest_12.acf");
  d.Write("A/steamapps/appmanifest_13.acf",
          ManifestText(13, "Big", "big") + std::string(1048577, ' '));
  // A later file (in name order) with the same install folder replaces an earlier one.
  d.Write("B/steamapps/APPMANIFEST_1.ACF", ManifestText(1, "Old", "Shared"));
  d.Write("B/steamapps/appmanifest_2.acf", ManifestText(2, "New", "shared"));
  // The same app in two libraries counts once in Games.
  d.Write("B/steamapps/appmanifest_570.acf", ManifestText(570, "Dota 2", "dota 2 beta"));
  // Steam's own tools are installed apps but not games.
  d.Write("B/steamapps/appmanifest_1493710.acf",
          ManifestText(1493710, "Proton Experimental", "Proton 8.0"));
  d.Write("B/steamapps/appmanifest_228980.acf",
          ManifestText(228980, "Steamworks Common Redistributables", "SteamWorks Shared"));

  SteamIndex idx({d / "A", d / "B/", d / "a"});
  auto c = idx.Installed();
  EXPECT_EQ(c.Libraries, 2);  // "B/" and "a" are the same libraries as "B" and "A" by key
  EXPECT_EQ(c.Manifests, 2 + 4);

  EXPECT_EQ(idx.Lookup(d / "A", "DOTA 2 BETA"), (Manifest{570, "Dota 2", "dota 2 beta"}));
  EXPECT_EQ(idx.Lookup(d / "B", "Shared")->AppID, 2);
  EXPECT_FALSE(idx.Lookup(d / "A", "big"));
  EXPECT_EQ(ids(idx.Games()), (std::vector<std::int64_t>{2, 10, 570}));

  EXPECT_EQ(idx.ByName("counter-strike")->AppID, 10);  // by install folder when there is no name
  EXPECT_EQ(idx.ByName("DOTA 2")->AppID, 570);
  EXPECT_FALSE(idx.ByName("Zero"));
}

TEST(SteamIndex, RereadsAfterAMinuteForAMissingFolderAndAfterHalfAnHour) {
  TempDir d;
  FakeClock clock;
  d.Write("L/steamapps/appmanifest_1.acf", ManifestText(1, "One", "one"));
  SteamIndex idx({d / "L"}, clock.Func());
  EXPECT_EQ(ids(idx.Games()), std::vector<std::int64_t>{1});

  // Installed while the agent runs.
  d.Write("L/steamapps/appmanifest_2.acf", ManifestText(2, "Two", "two"));
  clock.Advance(60s);  // exactly a minute: not yet
  EXPECT_FALSE(idx.Lookup(d / "L", "two"));
  EXPECT_EQ(ids(idx.Games()), std::vector<std::int64_t>{1});
  clock.Advance(1s);
  EXPECT_EQ(idx.Lookup(d / "L", "Two")->AppID, 2);
  EXPECT_EQ(ids(idx.Games()), (std::vector<std::int64_t>{1, 2}));

  // Games alone re-reads only after 30 minutes; a lookup of a known folder re-reads nothing.
  d.Write("L/steamapps/appmanifest_3.acf", ManifestText(3, "Three", "three"));
  clock.Advance(29min);
  EXPECT_EQ(idx.Lookup(d / "L", "one")->AppID, 1);
  EXPECT_EQ(ids(idx.Games()), (std::vector<std::int64_t>{1, 2}));
  clock.Advance(2min);
  EXPECT_EQ(ids(idx.Games()), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(SteamIndex, LookupAddsTheLibraryOfARunningGame) {
  TempDir d;
  d.Write("Ext/steamapps/appmanifest_5.acf", ManifestText(5, "Five", "five"));
  SteamIndex idx;
  EXPECT_EQ(idx.Installed().Libraries, 0);
  EXPECT_FALSE(idx.ByName("Five"));
  EXPECT_EQ(idx.Lookup(d / "Ext", "five")->Name, "Five");
  EXPECT_EQ(idx.Installed().Libraries, 1);
  EXPECT_EQ(idx.ByName("five")->AppID, 5);
}

}  // namespace
}  // namespace orvel::games
