#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "games/detail.h"
#include "games/games.h"
#include "games/test_util.h"

namespace orvel::games {
namespace {

using testing::Fixture;
using testing::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(VdfPairs, FindsUnescapesAndLowers) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  };
  const Case cases[] = {
      {"plain pair, key lowered", "\"AppID\"\t\t\"570\"", {{"appid", "570"}}},
      {"escaped quote and backslash", R"("name" "a \"b\" c\\d")", {{"name", "a \"b\" c\\d"}}},
      {"line feed and tab escapes", R"("k" "x\ny\tz")", {{"k", "x\ny\tz"}}},
      // One pass: "\\n" is a backslash and an n, not a line feed.
      {"single pass", R"("k" "a\\nb")", {{"k", "a\\nb"}}},
      {"unknown escape kept", R"("k" "a\qb")", {{"k", "a\\qb"}}},
      {"block key passed over", "\"Apps\"\n{\n\t\"1\"\t\"2\"\n}\n", {{"1", "2"}}},
      {"pairs across lines", "\"a\"\n\"b\"\n\"c\" \"d\"", {{"a", "b"}, {"c", "d"}}},
      {"empty value", R"("path" "")", {{"path", ""}}},
      {"no pair", "\"lonely\" {", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::vdfPairs(c.text), c.want) << c.name;
  }
}

TEST(ParseLibraryFolders, NewAndOldFormats) {
  EXPECT_EQ(ParseLibraryFolders(Fixture("libraryfolders_new.vdf")),
            (std::vector<std::string>{"/Users/ana/Library/Application Support/Steam",
                                      "/Volumes/Games\\SteamLibrary"}));
  // The old format names its folders by number only; it gives no "path" entries.
  EXPECT_TRUE(ParseLibraryFolders(Fixture("libraryfolders_old.vdf")).empty());
}

TEST(ParseManifest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Manifest> want;
  };
  const Case cases[] = {
      {"Steam's current layout", Fixture("appmanifest_570.acf"),
       Manifest{570, "Dota 2", "dota 2 beta"}},
      {"odd key case, escaped quote, nested name ignored", Fixture("appmanifest_1091500.acf"),
       Manifest{1091500, "The \"Quoted\" Game\\Deluxe", "Quoted Game"}},
      {"no name is fine", R"("appid" "10" "installdir" "x")", Manifest{10, "", "x"}},
      {"app id 0", R"("appid" "0" "installdir" "x")", std::nullopt},
      {"app id not a number", R"("appid" "abc" "installdir" "x")", std::nullopt},
      {"first usable app id wins",
       R"("appid" "x" "appid" "0" "appid" "7" "appid" "8" "installdir" "d")", Manifest{7, "", "d"}},
      {"negative app id", R"("appid" "-3" "installdir" "x")", std::nullopt},
      {"empty install folder", R"("appid" "10" "installdir" "")", std::nullopt},
      {"first non-empty name and folder",
       R"("name" "" "name" "A" "name" "B" "appid" "1" "installdir" "" "installdir" "d")",
       Manifest{1, "A", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseManifest(c.text), c.want) << c.name;
  }
}

TEST(Libraries, ListOrderFallbackAndKeys) {
  TempDir home;
  std::string steam = home.Mkdir("Steam");

  EXPECT_TRUE(Libraries("").empty());
  // No list at all: the Steam folder alone.
  EXPECT_EQ(Libraries(steam), std::vector<std::string>{steam});

  // The config copy is read when steamapps has none.
  home.Write("Steam/config/libraryfolders.vdf", "\"0\" { \"path\" \"/Volumes/B\" }");
  EXPECT_EQ(Libraries(steam), (std::vector<std::string>{steam, "/Volumes/B"}));

  // steamapps wins; the Steam folder again (other case, Windows separators, trailing slash) and
  // a repeated library are dropped by key.
  std::string again = steam;
  for (auto& ch : again) ch = ch == '/' ? '\\' : static_cast<char>(std::toupper(ch));
  home.Write("Steam/steamapps/libraryfolders.vdf",
             "\"libraryfolders\" {\n \"0\" { \"path\" \"" + again +
                 "\\\\\" }\n"
                 " \"1\" { \"path\" \"/Volumes/A/\" }\n \"2\" { \"path\" \"/volumes/a\" }\n}\n");
  EXPECT_EQ(Libraries(steam), (std::vector<std::string>{steam, "/Volumes/A/"}));
}

// A FIFO, a link to a device or an oversized list in place of the library list counts as
// unreadable: the Steam folder alone (or the config copy), at once and without reading it whole.
TEST(Libraries, HostileListIsPassedOverAtOnce) {
  TempDir home;
  std::string steam = home.Mkdir("Steam");
  home.Mkdir("Steam/steamapps");
  std::string list = steam + "/steamapps/libraryfolders.vdf";
  ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
  EXPECT_EQ(Libraries(steam), std::vector<std::string>{steam});
  ASSERT_EQ(::unlink(list.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", list.c_str()), 0);
  EXPECT_EQ(Libraries(steam), std::vector<std::string>{steam});
  ASSERT_EQ(::unlink(list.c_str()), 0);
  home.Write("Steam/steamapps/libraryfolders.vdf",
             "\"0\" { \"path\" \"/Volumes/Big\" }" + std::string(detail::kMaxRecordSize, ' '));
  home.Write("Steam/config/libraryfolders.vdf", "\"0\" { \"path\" \"/Volumes/B\" }");
  EXPECT_EQ(Libraries(steam), (std::vector<std::string>{steam, "/Volumes/B"}));
}

TEST(Lower, KeepsBytePositions) {
  EXPECT_EQ(detail::lower("ÉLITE Dangerous ÀÖØÞ ŸŁ ΣΑ ДЁ"), "élite dangerous àöøþ ÿł σα дё");
  EXPECT_EQ(detail::lower("×İK"), "×İk");  // no same-length lower form: left alone
  std::string bad = "A\xC3";               // a cut sequence passes through
  EXPECT_EQ(detail::lower(bad), "a\xC3");
  EXPECT_EQ(detail::libKey("C:\\Games\\Steam\\"), "c:/games/steam");
}

}  // namespace
}  // namespace orvel::games
