// Steam's launch marker and the game it stands for.
#include <gtest/gtest.h>

#include "games/games.h"
#include "games/test_util.h"

namespace orvel::games {
namespace {

using testing::ManifestText;
using testing::TempDir;

TEST(ParseLaunch, Cases) {
  const std::string lib = "/home/deck/.local/share/Steam/steamapps/common/";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::int64_t id;
    std::string dir;
  };
  const Case cases[] = {
      {"a Proton game: the game's path after Steam's tools",
       {"/home/deck/.local/share/Steam/ubuntu12_32/reaper", "SteamLaunch", "AppId=1245620", "--",
        "/home/deck/.local/share/Steam/ubuntu12_32/steam-launch-wrapper", "--",
        lib + "SteamLinuxRuntime_sniper/_v2-entry-point", "--verb=waitforexitandrun", "--",
        lib + "Proton 8.0/proton", "waitforexitandrun", lib + "ELDEN RING/Game/eldenring.exe"},
       1245620,
       "ELDEN RING"},
      {"a shortcut's large id, no Steam path",
       {"reaper", "SteamLaunch", "AppId=3000226021", "--", "/opt/Heroic/heroic"},
       3000226021,
       ""},
      {"a Windows path among the arguments",
       {"reaper", "SteamLaunch", "AppId=5", "--", "Z:\\games\\steamapps\\common\\Hades\\Hades.exe"},
       5,
       "Hades"},
      {"no marker", {"/usr/bin/steam", "-silent"}, 0, ""},
      {"marker without an id", {"reaper", "SteamLaunch", "AppId=", "--", lib + "A/a"}, 0, ""},
      {"id not a number", {"reaper", "SteamLaunch", "AppId=12x"}, 0, ""},
      {"id zero", {"reaper", "SteamLaunch", "AppId=0"}, 0, ""},
      {"the two words apart", {"SteamLaunch", "--", "AppId=5"}, 0, ""},
      {"marker as the last argument", {"reaper", "SteamLaunch"}, 0, ""},
      {"a later marker after a broken one", {"SteamLaunch", "x", "SteamLaunch", "AppId=7"}, 7, ""},
  };
  for (const auto& c : cases) {
    Launch l = ParseLaunch(c.args);
    EXPECT_EQ(l.AppID, c.id) << c.name;
    EXPECT_EQ(l.Dir, c.dir) << c.name;
  }
}

TEST(RulesLaunched, NamesByShortcutManifestFolderOrId) {
  TempDir d;
  d.Write("Lib/steamapps/appmanifest_570.acf", ManifestText(570, "Dota 2", "dota 2 beta"));
  d.Write("Lib/steamapps/appmanifest_1628350.acf",
          ManifestText(1628350, "Steam Linux Runtime 3.0 (sniper)", "SteamLinuxRuntime_sniper"));
  Rules rules{std::make_shared<SteamIndex>(std::vector<std::string>{d / "Lib"}),
              {},
              {{3000226021, "Celeste (Heroic)"}}};
  struct Case {
    const char* name;
    Launch l;
    std::optional<Game> want;
  };
  const Case cases[] = {
      {"manifest", {570, "ignored"}, Game{"steam:570", "Dota 2", "steam", 570}},
      {"shortcut",
       {3000226021, ""},
       Game{"steam:3000226021", "Celeste (Heroic)", "steam", 3000226021}},
      {"no manifest: the folder of its command line",
       {99, "Hollow Knight"},
       Game{"steam:99", "Hollow Knight", "steam", 99}},
      {"nothing names it", {98, ""}, Game{"steam:98", "Steam app 98", "steam", 98}},
      {"Steam's own tool", {1628350, ""}, std::nullopt},
      {"no marker", {0, "x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.Launched(c.l), c.want) << c.name;
}

}  // namespace
}  // namespace orvel::games
