// The Linux program's texts beside the Mac's: the same places, no word of the Mac.
#include "app/texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/entry.h"
#include "app/terminal.h"

namespace orvel::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::pair<const char*, const char*>> fields(const Texts& t) {
  return {{"Usage", t.Usage},
          {"LinkQuery", t.LinkQuery},
          {"DefaultName", t.DefaultName},
          {"AlreadyLinked", t.AlreadyLinked},
          {"Linking", t.Linking},
          {"Linked", t.Linked},
          {"LinkStopped", t.LinkStopped},
          {"NotLinkedHint", t.NotLinkedHint},
          {"Removed", t.Removed},
          {"StillListed", t.StillListed},
          {"RemoteOn", t.RemoteOn},
          {"RemoteOff", t.RemoteOff},
          {"RemoteApps", t.RemoteApps}};
}

TEST(Texts, LinuxTextsSayThisComputerAndNameNothingOfTheMac) {
  for (const auto& [name, text] : fields(kLinuxTexts)) {
    ASSERT_NE(text, nullptr) << name;
    for (const char* mac : {"Mac", "TextEdit", "OrvelAgent", "Applications", "for=mac"}) {
      EXPECT_THAT(text, Not(HasSubstr(mac))) << name;
    }
  }
  for (const auto& [name, text] : fields(kMacTexts)) ASSERT_NE(text, nullptr) << name;
  EXPECT_EQ(kMacTexts.Usage, std::string(kUsage));
  EXPECT_STREQ(kLinuxTexts.LinkQuery, "&for=pc");
  EXPECT_THAT(kLinuxTexts.Usage, HasSubstr("systemd user service"));
  EXPECT_THAT(kLinuxTexts.Linking, HasSubstr("this computer"));
}

TEST(Texts, TheLinuxUsageAndLinkPageComeFromTheLinuxTable) {
  Settings s{"https://x.supabase.co", "key", "https://orvel.example", "abc1234"};
  std::ostringstream out, err;
  EXPECT_EQ(Main({"--nope"}, "/usr/bin/orvel-agent", s, Modes{}, out, err, kLinuxTexts), 2);
  EXPECT_EQ(out.str(), kLinuxTexts.Usage);
  EXPECT_TRUE(linkPage("abcdefgh", kLinuxTexts).ends_with("/pc?code=ABCD-EFGH&for=pc"));

  std::string printed;
  LinkPrinter printer([&](const std::string& t) { printed += t; },
                      [](const std::string& c) { return c; }, [](int) {}, {}, &kLinuxTexts);
  printer(agent::Status{agent::PhaseLinked, "desk", "", false});
  EXPECT_EQ(printed,
            "\nLinked. This computer now shows in Orvel as \"desk\", under My machines.\n");
}

}  // namespace
}  // namespace orvel::app
