// Steam's folders on Linux, the shortcuts of non-Steam games and Heroic's Epic records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "games/detail.h"
#include "games/games.h"
#include "games/test_util.h"

namespace orvel::games {
namespace {

using testing::ManifestText;
using testing::TempDir;

std::string libraryList(const std::vector<std::string>& paths) {
  std::string out = "\"libraryfolders\"\n{\n";
  for (std::size_t i = 0; i < paths.size(); i++) {
    out += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + paths[i] + "\"\n\t}\n";
  }
  return out + "}\n";
}

void link(const std::string& target, const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// A Steam folder at rel inside the home with one app and a library list naming `more`.
void steamFolder(const TempDir& home, const std::string& rel, long long appid,
                 const std::vector<std::string>& more = {}) {
  std::string dir = home / rel;
  home.Write(rel + "/steamapps/appmanifest_" + std::to_string(appid) + ".acf",
             ManifestText(appid, "App " + std::to_string(appid), "dir" + std::to_string(appid)));
  std::vector<std::string> list{dir};  // Steam lists its own folder first
  list.insert(list.end(), more.begin(), more.end());
  home.Write(rel + "/steamapps/libraryfolders.vdf", libraryList(list));
}

std::vector<std::int64_t> ids(std::vector<Manifest> ms) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) out.push_back(m.AppID);
  std::sort(out.begin(), out.end());
  return out;
}

class noProcesses : public ProcessLister {
 public:
  base::Result<std::vector<std::int32_t>> Pids(const base::Context&) override {
    return std::vector<std::int32_t>{};
  }
  base::Result<std::string> Path(std::int32_t) override { return std::string(); }
};

TEST(LinuxSteamFolders, EachLayoutReadOnceAndEveryAppCountedOnce) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    int libraries;
    std::vector<std::int64_t> games;
  };
  const std::string native = ".local/share/Steam";
  const std::string flatpak = ".var/app/com.valvesoftware.Steam/.local/share/Steam";
  const Case cases[] = {
      {"native, with ~/.steam/steam linking to it",
       [&](const TempDir& h) {
         steamFolder(h, native, 10);
         link(h / native, h / ".steam/steam");
       },
       1,
       {10}},
      {"Debian's package, reached by its link as well",
       [&](const TempDir& h) {
         steamFolder(h, ".steam/debian-installation", 20);
         link(h / ".steam/debian-installation", h / ".steam/steam");
       },
       1,
       {20}},
      {"the Flatpak", [&](const TempDir& h) { steamFolder(h, flatpak, 30); }, 1, {30}},
      {"the Flatpak's data layout",
       [&](const TempDir& h) { steamFolder(h, ".var/app/com.valvesoftware.Steam/data/Steam", 31); },
       1,
       {31}},
      {"a Deck with a library on an SD card (and one card not in)",
       [&](const TempDir& h) {
         std::string card = h / "run/media/mmcblk0p1";
         steamFolder(h, native, 40, {card + "/", h / "run/media/deck/Gone"});
         h.Write("run/media/mmcblk0p1/steamapps/appmanifest_41.acf", ManifestText(41, "Card", "c"));
       },
       3,
       {40, 41}},
      {"two layouts naming the same library, one through a link",
       [&](const TempDir& h) {
         std::string shared = h / "games/SteamLibrary";
         h.Write("games/SteamLibrary/steamapps/appmanifest_50.acf", ManifestText(50, "S", "s"));
         link(shared, h / "shared-link");
         steamFolder(h, native, 51, {shared});
         steamFolder(h, flatpak, 52, {h / "shared-link", shared + "/"});
       },
       3,
       {50, 51, 52}},
      {"no Steam at all", [](const TempDir&) {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    c.make(home);
    Watcher::Options o{std::make_shared<noProcesses>(), "", "", {}};
    o.SteamDirs = LinuxSteamDirs(home.path());
    Watcher w(std::move(o));
    auto d = w.Describe();
    EXPECT_EQ(d.SteamLibraries, c.libraries);
    EXPECT_EQ(d.SteamGames, static_cast<int>(c.games.size()));  // no manifest read twice
    EXPECT_EQ(ids(w.SteamGames()), c.games);
  }
}

TEST(LinuxSteamFolders, PlacesAndRealPaths) {
  EXPECT_EQ(LinuxSteamDirs("/home/u"),
            (std::vector<std::string>{"/home/u/.local/share/Steam", "/home/u/.steam/steam",
                                      "/home/u/.steam/debian-installation",
                                      "/home/u/.var/app/com.valvesoftware.Steam/.local/share/Steam",
                                      "/home/u/.var/app/com.valvesoftware.Steam/data/Steam"}));
  EXPECT_TRUE(LinuxSteamDirs("").empty());

  // The libraries are recorded by their real paths, as a running game's executable names them.
  TempDir home;
  std::string real = detail::realPath(home.path());
  home.Write("lib/steamapps/appmanifest_7.acf", ManifestText(7, "Seven", "seven"));
  link(home / "lib", home / "lib-link");
  steamFolder(home, ".local/share/Steam", 6, {home / "lib-link"});
  link(home / ".local/share/Steam", home / ".steam/steam");
  EXPECT_EQ(SteamLibraries(LinuxSteamDirs(home.path())),
            (std::vector<std::string>{real + "/.local/share/Steam", real + "/lib"}));
}

// Steam's binary key-value format, written the way Steam writes shortcuts.vdf.
struct Bin {
  std::string b;
  Bin& map(std::string_view k) { return item(0x00, k); }
  Bin& str(std::string_view k, std::string_view v) {
    item(0x01, k);
    b.append(v);
    b.push_back('\0');
    return *this;
  }
  Bin& i32(std::string_view k, std::uint32_t v) {
    item(0x02, k);
    for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Bin& raw(std::string_view bytes) {
    b.append(bytes);
    return *this;
  }
  Bin& end() {
    b.push_back('\x08');
    return *this;
  }
  Bin& item(char type, std::string_view k) {
    b.push_back(type);
    b.append(k);
    b.push_back('\0');
    return *this;
  }
};

// One shortcut entry as Steam writes it, with the fields that are not read around the ones that
// are.
Bin& shortcut(Bin& b, std::string_view index, std::uint32_t appid, std::string_view nameKey,
              std::string_view name) {
  b.map(index).i32("appid", appid).str(nameKey, name).str("Exe", "\"/opt/x/run.sh\"");
  b.item(0x07, "LastPlayTime").raw(std::string(8, '\x01'));       // 8-byte value
  b.item(0x03, "Scale").raw(std::string("\x00\x00\x80\x3f", 4));  // 4-byte float
  return b.map("tags").str("0", "favorite").end().end();
}

TEST(ParseShortcuts, Cases) {
  Bin whole;
  whole.map("shortcuts");
  shortcut(whole, "0", 0xB2C3D4E5u, "AppName", "Celeste (Heroic)");
  shortcut(whole, "1", 3000000001u, "appname", "Hades");
  shortcut(whole, "2", 3000000002u, "AppName", "");  // nameless: left out
  shortcut(whole, "3", 0, "AppName", "No Id");       // no id: left out
  whole.end().end();
  const std::vector<Shortcut> both = {{0xB2C3D4E5ll, "Celeste (Heroic)"}, {3000000001ll, "Hades"}};

  struct Case {
    const char* name;
    std::string data;
    std::vector<Shortcut> want;
  };
  std::string cut = whole.b.substr(0, whole.b.find("Hades") + 2);
  Bin unknown;
  unknown.map("shortcuts");
  shortcut(unknown, "0", 3000000001u, "AppName", "Kept");
  unknown.item(0x42, "odd").raw("zzzz");
  shortcut(unknown, "1", 3000000002u, "AppName", "After");
  Bin deep;
  for (int i = 0; i < 200; i++) deep.map("x");
  Bin wide;
  wide.map("shortcuts").map("0").i32("appid", 3000000005u);
  wide.item(0x05, "w").raw(std::string("a\0b\0\0\0", 6)).str("AppName", "Wide").end().end();
  const Case cases[] = {
      {"whole file, the ids unsigned", whole.b, both},
      {"cut inside the second entry", cut, {both[0]}},
      {"an unknown type stops the reading", unknown.b, {{3000000001ll, "Kept"}}},
      {"nesting deeper than Steam's", deep.b, {}},
      {"a UTF-16 value passed over", wide.b, {{3000000005ll, "Wide"}}},
      {"empty", "", {}},
      {"text, not binary", "\"shortcuts\" { }", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseShortcuts(c.data), c.want) << c.name;
  }
}

TEST(SteamShortcuts, EveryUsersFileWithinTheLimit) {
  TempDir d;
  Bin a;
  a.map("shortcuts");
  shortcut(a, "0", 3000000001u, "AppName", "One");
  a.end().end();
  Bin b;
  b.map("shortcuts");
  shortcut(b, "0", 3000000002u, "AppName", "Two");
  b.end().end();
  d.Write("userdata/111/config/shortcuts.vdf", a.b);
  d.Write("userdata/222/config/shortcuts.vdf", b.b);
  d.Write("userdata/anonymous/config/shortcuts.vdf", a.b);                   // not a user id
  d.Write("userdata/333/config/shortcuts.vdf", std::string(1048577, '\0'));  // over the limit
  std::filesystem::create_directories(d / "userdata/444/config");
  ASSERT_EQ(::mkfifo((d / "userdata/444/config/shortcuts.vdf").c_str(), 0600), 0);  // never hangs
  EXPECT_EQ(SteamShortcuts(d.path()),
            (std::vector<Shortcut>{{3000000001ll, "One"}, {3000000002ll, "Two"}}));
  EXPECT_TRUE(SteamShortcuts(d / "missing").empty());
}

TEST(Legendary, InstalledRecordsBecomeEpicInstalls) {
  EXPECT_EQ(ParseLegendaryInstalled(R"({
      "Fortnite": {"app_name": "Fortnite", "title": "Fortnite", "install_path": "/home/u/Games/Heroic/Fortnite", "platform": "Windows"},
      "Sugar": {"title": "Hades", "install_path": "/mnt/sd/Heroic/Hades"},
      "NoPath": {"title": "No Path", "install_path": ""},
      "Typed": {"title": 5, "install_path": "/x"},
      "List": [1, 2]
    })"),
            (std::vector<Install>{{"/home/u/Games/Heroic/Fortnite", "Fortnite"},
                                  {"/mnt/sd/Heroic/Hades", "Hades"}}));
  EXPECT_TRUE(ParseLegendaryInstalled("[]").empty());
  EXPECT_TRUE(ParseLegendaryInstalled("{broken").empty());

  EXPECT_EQ(LinuxLegendaryFiles("/home/u", ""),
            (std::vector<std::string>{
                "/home/u/.config/heroic/legendaryConfig/legendary/installed.json",
                "/home/u/.var/app/com.heroicgameslauncher.hgl/config/heroic/legendaryConfig/"
                "legendary/installed.json"}));
  EXPECT_EQ(LinuxLegendaryFiles("/home/u", "/xdg")[0],
            "/xdg/heroic/legendaryConfig/legendary/installed.json");
  EXPECT_EQ(LinuxLegendaryFiles("/home/u", "relative")[0],
            "/home/u/.config/heroic/legendaryConfig/legendary/installed.json");
  EXPECT_TRUE(LinuxLegendaryFiles("", "").empty());

  // Through the watcher: Epic install folders for the path rules, as on a Mac.
  TempDir home;
  std::string file = home.Write(
      ".config/heroic/legendaryConfig/legendary/installed.json",
      R"({"Sugar": {"title": "Hades", "install_path": ")" + (home / "Games/Hades") + R"("}})");
  home.Write("big.json", std::string(1048577, ' '));
  Watcher::Options o{std::make_shared<noProcesses>(), "", "", {}};
  o.LegendaryFiles = {file, home / "missing.json", home / "big.json"};
  Watcher w(std::move(o));
  EXPECT_EQ(w.Describe().EpicGames, 1);
}

}  // namespace
}  // namespace orvel::games
