#include <gtest/gtest.h>

#include "games/detail.h"
#include "games/games.h"
#include "games/test_util.h"

namespace orvel::games {
namespace {

using testing::TempDir;

// A manifest source that knows one library and records what it was asked.
class FakeManifests : public Manifests {
 public:
  std::vector<std::pair<std::string, std::string>> lookups;

  std::optional<Manifest> ByName(std::string_view name) override {
    for (const auto& m : apps) {
      if (detail::equalFold(m.Name, name) || detail::equalFold(m.InstallDir, name)) return m;
    }
    return std::nullopt;
  }
  std::optional<Manifest> Lookup(std::string_view lib, std::string_view dir) override {
    lookups.emplace_back(lib, dir);
    if (lib != "/Users/ana/Library/Application Support/Steam") return std::nullopt;
    for (const auto& m : apps) {
      if (detail::equalFold(m.InstallDir, dir)) return m;
    }
    return std::nullopt;
  }

  std::vector<Manifest> apps = {{570, "Dota 2", "dota 2 beta"},
                                {1091500, "", "Cyberpunk 2077"},
                                {413150, "Stardew Valley", "Stardew Valley"}};
};

TEST(Under, Cases) {
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"/L/steamapps/common/Game/bin/x", std::pair<std::string, std::string>{"/L", "Game"}},
      {"/L/SteamApps/Common/Game/x", std::pair<std::string, std::string>{"/L", "Game"}},
      {"/L/steamapps/common/x", std::nullopt},   // directly in common
      {"/L/steamapps/common//x", std::nullopt},  // empty folder name
      {"/L/steamapps/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = detail::under(c.path, detail::lower(c.path), "/steamapps/common/");
    std::optional<std::pair<std::string, std::string>> have;
    if (got) have.emplace(got->Before, got->Dir);
    EXPECT_EQ(have, c.want) << c.path;
  }
}

TEST(RulesClassify, Table) {
  auto steam = std::make_shared<FakeManifests>();
  Rules rules{steam,
              {{"/Users/Shared/Epic Games/Fortnite/", "Fortnite"},
               {"C:\\Games\\Hades", "Hades"},
               {"", "No Folder"},
               {"/", "Root"},
               {"/Volumes/X/Alan", ""}}};
  const std::string lib = "/Users/ana/Library/Application Support/Steam/steamapps/common/";
  struct Case {
    const char* name;
    std::string path;
    std::optional<Game> want;
  };
  const Case cases[] = {
      {"installed Steam app", lib + "dota 2 beta/game/dota.app/Contents/MacOS/dota2",
       Game{"steam:570", "Dota 2", "steam", 570}},
      {"manifest without a name", lib + "Cyberpunk 2077/bin/x",
       Game{"steam:1091500", "Cyberpunk 2077", "steam", 1091500}},
      {"folder no manifest knows", "/Volumes/Games/SteamLibrary/steamapps/common/Hollow Knight/hk",
       Game{"steam:hollow knight", "Hollow Knight", "steam", 0}},
      {"Windows separators", "D:\\SteamLibrary\\steamapps\\common\\Portal 2\\portal2.exe",
       Game{"steam:portal 2", "Portal 2", "steam", 0}},
      {"directly in common", lib + "steam_runner", std::nullopt},
      {"Proton, even inside an Epic install",
       "/Users/Shared/Epic Games/Fortnite/steamapps/common/Proton 8.0/proton", std::nullopt},
      {"Steam runtime", lib + "SteamLinuxRuntime_sniper/run", std::nullopt},
      {"Steamworks Shared", lib + "Steamworks Shared/_CommonRedist/x", std::nullopt},
      {"Epic install record",
       "/users/shared/EPIC GAMES/Fortnite/FortniteClient.app/Contents/MacOS/F",
       Game{"epic:fortnite", "Fortnite", "epic", 0}},
      {"Epic record with Windows separators", "C:/Games/Hades/Hades.exe",
       Game{"epic:hades", "Hades", "epic", 0}},
      {"Epic record needs the folder itself", "/Users/Shared/Epic Games/FortniteX/f",
       Game{"epic:fortnitex", "FortniteX", "epic", 0}},
      {"Epic Games folder", "/Volumes/X/Epic Games/Alan Wake 2/a.exe",
       Game{"epic:alan wake 2", "Alan Wake 2", "epic", 0}},
      {"Epic launcher", "/Users/Shared/Epic Games/Launcher/Engine/x", std::nullopt},
      {"Xbox games", "C:\\XboxGames\\Forza Horizon 5\\Content\\f.exe",
       Game{"xbox:forza horizon 5", "Forza Horizon 5", "xbox", 0}},
      {"Xbox game saves", "C:\\XboxGames\\GAMESAVE\\x", std::nullopt},
      {"bundle Steam knows by name",
       "/Applications/Stardew Valley.app/Contents/MacOS/StardewValley",
       Game{"steam:413150", "Stardew Valley", "steam", 413150}},
      {"bundle matched by install folder", "/Applications/CYBERPUNK 2077.APP/Contents/MacOS/x",
       Game{"steam:1091500", "Cyberpunk 2077", "steam", 1091500}},
      {"bundle in a subfolder", "/Applications/Games/Stardew Valley.app/Contents/MacOS/x",
       std::nullopt},
      {"bundle Steam does not know", "/Applications/Safari.app/Contents/MacOS/Safari",
       std::nullopt},
      {"nameless bundle", "/Applications/.app/x", std::nullopt},
      {"anything else", "/usr/bin/sleep", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules.Classify(c.path), c.want) << c.name;
  }
  // The library folder is the part before the marker, case kept.
  ASSERT_FALSE(steam->lookups.empty());
  EXPECT_EQ(steam->lookups[0].first, "/Users/ana/Library/Application Support/Steam");
  EXPECT_EQ(steam->lookups[0].second, "dota 2 beta");

  // Without a manifest source: no bundle matching, Steam folders by name only.
  Rules bare;
  EXPECT_FALSE(bare.Classify("/Applications/Stardew Valley.app/Contents/MacOS/x"));
  EXPECT_EQ(bare.Classify(lib + "dota 2 beta/x"),
            (Game{"steam:dota 2 beta", "dota 2 beta", "steam", 0}));
}

TEST(RulesRunning, OneGamePerKeyInOrderOfFirstSighting) {
  Rules rules;
  auto got = rules.Running({"", "/L/steamapps/common/B/b", "/bin/sh", "/L/steamapps/common/A/a",
                            "/L/steamapps/common/b/helper"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Key, "steam:b");
  EXPECT_EQ(got[0].Name, "B");
  EXPECT_EQ(got[1].Key, "steam:a");
}

TEST(GameJson, KeysAndOmittedAppID) {
  EXPECT_EQ(base::DumpJson(base::OrderedJson(Game{"steam:570", "Dota 2", "steam", 570})),
            R"({"key":"steam:570","name":"Dota 2","source":"steam","appid":570})");
  EXPECT_EQ(base::DumpJson(base::OrderedJson(Game{"epic:x", "X", "epic", 0})),
            R"({"key":"epic:x","name":"X","source":"epic"})");
}

TEST(EpicInstalls, ReadsItemRecords) {
  TempDir d;
  d.Write("b.item", R"({"DisplayName":"Hades","InstallLocation":"/Games/Hades","AppName":"x"})");
  d.Write("a.ITEM", R"({"displayname":"Alan Wake 2","INSTALLLOCATION":"/Games/AW2","Other":[1]})");
  d.Write("c.item", R"({"DisplayName":"No Folder","InstallLocation":""})");
  d.Write("d.item", R"({"DisplayName":"Typed","InstallLocation":5})");
  d.Write("e.item", R"(["DisplayName","x"])");
  d.Write("f.item", "{broken");
  d.Write("g.item", R"({"DisplayName":"Huge","InstallLocation":"/Games/Huge","Pad":")" +
                        std::string(1048576, 'x') + "\"}");
  d.Write("h.json", R"({"DisplayName":"Wrong Name","InstallLocation":"/Games/W"})");
  d.Mkdir("i.item");
  d.Write("j.item", R"({"DisplayName":null,"displayName":"Later","InstallLocation":"/Games/L"})");
  EXPECT_EQ(EpicInstalls(d.path()), (std::vector<Install>{{"/Games/AW2", "Alan Wake 2"},
                                                          {"/Games/Hades", "Hades"},
                                                          {"/Games/L", "Later"}}));
  EXPECT_TRUE(EpicInstalls("").empty());
  EXPECT_TRUE(EpicInstalls(d / "missing").empty());
}

}  // namespace
}  // namespace orvel::games
