#include "appmodel/placement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appmodel/test_util.h"

namespace orvel::appmodel {
namespace {

using base::testing::listDir;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::modeOf;
using testing::readFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

std::string linkTarget(const std::string& path) {
  char buf[1024];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "<no link>" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(Placement, TranslocatedAndInApplications) {
  EXPECT_TRUE(Translocated("/private/var/folders/x/AppTranslocation/1234/d/Orvel Agent.app"));
  EXPECT_FALSE(Translocated("/Applications/Orvel Agent.app"));
  EXPECT_FALSE(Translocated("/x/AppTranslocationX/Orvel Agent.app"));

  struct Case {
    const char* bundle;
    const char* home;
    bool want;
  };
  for (const Case& c : {
           Case{"/Applications/Orvel Agent.app", "", true},
           Case{"/Applications//Orvel Agent.app/", "/Users/ana", true},
           Case{"/Applications/Utilities/Orvel Agent.app", "/Users/ana", false},
           Case{"/Users/ana/Applications/Orvel Agent.app", "/Users/ana", true},
           Case{"/Users/ana/Applications/Orvel Agent.app", "/Users/ana/", true},
           Case{"/Users/ana/Applications/Orvel Agent.app", "", false},
           Case{"/Users/ana/Applications/Tools/Orvel Agent.app", "/Users/ana", false},
           Case{"/Users/ana/Downloads/Orvel Agent.app", "/Users/ana", false},
           Case{"/Users/bob/Applications/Orvel Agent.app", "/Users/ana", false},
       }) {
    EXPECT_EQ(InApplications(c.bundle, c.home), c.want) << c.bundle << " home " << c.home;
  }
}

// The decision table, first matching row wins, over every combination of the seven facts.
TEST(PlanStart, EveryCombinationOfFacts) {
  for (int bits = 0; bits < 128; ++bits) {
    StartFacts f;
    f.AtLogin = bits & 1;
    f.Translocated = bits & 2;
    f.InApplications = bits & 4;
    f.AppInstalled = bits & 8;
    f.AgentInstalled = bits & 16;
    f.AutostartOff = bits & 32;
    f.Linked = bits & 64;
    StartPlan want;
    if (f.AtLogin) {
      want = {false, seconds(5), f.AgentInstalled && !f.AppInstalled && !f.Translocated,
              false, false,      false};
    } else if (f.Translocated) {
      want = {false, seconds(3), false, false, !f.Linked, true};
    } else if (f.AutostartOff || f.AppInstalled) {
      want = {false, seconds(3), false, false, !f.Linked, !f.InApplications};
    } else if (f.AgentInstalled) {
      want = {true, seconds(10), true, true, !f.Linked, !f.InApplications};
    } else {
      want = {false, seconds(3), true, true, !f.Linked, !f.InApplications};
    }
    EXPECT_EQ(PlanStart(f), want) << "facts " << bits << ": got " << PlanStart(f).Text();
  }
}

TEST(PlanStart, CasesThatMatter) {
  // At login with this very app's property list: nothing written, 5 s wait.
  StartPlan p = PlanStart({.AtLogin = true, .AppInstalled = true, .AgentInstalled = true});
  EXPECT_FALSE(p.WriteLaunchAgent);
  EXPECT_EQ(p.LockWait, seconds(5));
  // At login with a property list that points elsewhere: rewritten, never loaded.
  p = PlanStart({.AtLogin = true, .AgentInstalled = true});
  EXPECT_TRUE(p.WriteLaunchAgent);
  EXPECT_FALSE(p.LoadLaunchAgent);
  // Translocated, even with a parent called Applications: offers the move, leaves launchd alone.
  p = PlanStart({.Translocated = true, .InApplications = true, .AgentInstalled = true});
  EXPECT_TRUE(p.OfferMove);
  EXPECT_FALSE(p.WriteLaunchAgent);
  EXPECT_FALSE(p.StopOther);
  // The owner turned autostart off: nothing written whatever else holds.
  p = PlanStart({.AgentInstalled = true, .AutostartOff = true});
  EXPECT_FALSE(p.WriteLaunchAgent);
  EXPECT_FALSE(p.StopOther);
}

TEST(PlanStart, Text) {
  EXPECT_EQ(PlanStart({}).Text(),
            "{StopOther:false LockWait:3s WriteLaunchAgent:true LoadLaunchAgent:true LinkNow:true "
            "OfferMove:true}");
  EXPECT_EQ(PlanStart({.InApplications = true, .AgentInstalled = true, .Linked = true}).Text(),
            "{StopOther:true LockWait:10s WriteLaunchAgent:true LoadLaunchAgent:true "
            "LinkNow:false OfferMove:false}");
}

TEST(ApplicationsDir, ProbesTheSystemFolder) {
  TempDir tmp;
  ASSERT_EQ(base::MkdirAll(tmp / "Applications", 0755), base::Error());
  EXPECT_EQ(detail::applicationsDir(tmp / "home", tmp / "Applications"), tmp / "Applications");
  EXPECT_THAT(listDir(tmp / "Applications"), ::testing::IsEmpty());  // the probe is gone
  EXPECT_EQ(detail::applicationsDir(tmp / "home", tmp / "none"), tmp / "home/Applications");
}

// A small bundle: an executable, a plain file, a relative link, nested folders.
void makeBundle(const std::string& b, std::string_view exe = "program v2") {
  writeFile(b + "/Contents/MacOS/OrvelAgent", exe, 0755);
  writeFile(b + "/Contents/Info.plist", "<plist/>", 0644);
  writeFile(b + "/Contents/Frameworks/X.framework/Versions/A/X", "lib", 0750);
  ::symlink("A", (b + "/Contents/Frameworks/X.framework/Versions/Current").c_str());
  ::chmod((b + "/Contents/Frameworks").c_str(), 0555);
}

TEST(MoveBundle, CopiesTheTreeAndLeavesTheSource) {
  TempDir tmp;
  const std::string src = tmp / "Downloads/Orvel Agent.app";
  makeBundle(src);
  base::Result<std::string> r = MoveBundle(src, tmp / "home/Applications");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string dest = tmp / "home/Applications/Orvel Agent.app";
  EXPECT_EQ(*r, dest);
  EXPECT_EQ(modeOf(tmp / "home/Applications"), 0755u);
  EXPECT_EQ(readFile(dest + "/Contents/MacOS/OrvelAgent"), "program v2");
  EXPECT_EQ(modeOf(dest + "/Contents/MacOS/OrvelAgent"), 0755u);
  EXPECT_EQ(modeOf(dest + "/Contents/Info.plist"), 0644u);
  EXPECT_EQ(modeOf(dest + "/Contents/Frameworks/X.framework/Versions/A/X"), 0750u);
  EXPECT_EQ(modeOf(dest + "/Contents/Frameworks"), 0755u);  // owner may always write
  EXPECT_EQ(linkTarget(dest + "/Contents/Frameworks/X.framework/Versions/Current"), "A");
  EXPECT_THAT(listDir(tmp / "home/Applications"), ElementsAre("Orvel Agent.app"));
  EXPECT_EQ(readFile(src + "/Contents/MacOS/OrvelAgent"), "program v2");
}

TEST(MoveBundle, ReplacesAnExistingCopy) {
  TempDir tmp;
  const std::string dest = tmp / "Apps/Orvel Agent.app";
  makeBundle(dest, "program v1");
  writeFile(dest + "/Contents/stale", "old");
  makeBundle(tmp / "dl/Orvel Agent.app", "program v2");
  for (int i = 0; i < 2; ++i) {
    base::Result<std::string> r = MoveBundle(tmp / "dl/Orvel Agent.app", tmp / "Apps");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(readFile(dest + "/Contents/MacOS/OrvelAgent"), "program v2");
    EXPECT_FALSE(base::FileExists(dest + "/Contents/stale"));
    EXPECT_THAT(listDir(tmp / "Apps"), ElementsAre("Orvel Agent.app"));
  }
}

TEST(MoveBundle, NothingToDo) {
  TempDir tmp;
  const std::string dest = tmp / "Apps/Orvel Agent.app";
  makeBundle(dest);
  base::Result<std::string> r = MoveBundle(tmp / "Apps/./Orvel Agent.app/", tmp / "Apps");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, dest);
  EXPECT_THAT(listDir(tmp / "Apps"), ElementsAre("Orvel Agent.app"));

  for (const std::string& bad : {tmp / "Apps/Orvel Agent", tmp / "Apps/Orvel Agent.APP"}) {
    r = MoveBundle(bad, tmp / "Other");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), bad + " is not an app");
  }
  EXPECT_FALSE(base::FileExists(tmp / "Other"));
}

TEST(MoveBundle, FailuresLeaveTheDestinationAndNoStaging) {
  TempDir tmp;
  const std::string src = tmp / "dl/Orvel Agent.app";
  makeBundle(src);
  ASSERT_EQ(::mkfifo((src + "/Contents/pipe").c_str(), 0600), 0);
  makeBundle(tmp / "Apps/Orvel Agent.app", "program v1");
  base::Result<std::string> r = MoveBundle(src, tmp / "Apps");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), src + "/Contents/pipe: unexpected kind of file");
  EXPECT_THAT(listDir(tmp / "Apps"), ElementsAre("Orvel Agent.app"));
  EXPECT_EQ(readFile(tmp / "Apps/Orvel Agent.app/Contents/MacOS/OrvelAgent"), "program v1");

  writeFile(tmp / "file", "x");
  r = MoveBundle(src, tmp / "file/Apps");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("creating " + (tmp / "file/Apps") + ": "));
}

TEST(MoveBundle, FailedFinalRenamePutsTheOldBundleBack) {
  TempDir tmp;
  const std::string dest = tmp / "Apps/Orvel Agent.app";
  makeBundle(dest, "program v1");
  makeBundle(tmp / "dl/Orvel Agent.app", "program v2");
  int calls = 0;
  auto failStaged = [&](const std::string& from, const std::string& to) -> base::Error {
    ++calls;
    if (to == dest && from.ends_with("/Orvel Agent.app")) return base::Error::New("disk full");
    if (::rename(from.c_str(), to.c_str()) != 0) return base::FromErrno(errno);
    return {};
  };
  base::Result<std::string> r =
      detail::moveBundle(tmp / "dl/Orvel Agent.app", tmp / "Apps", failStaged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "putting the app in " + (tmp / "Apps") + ": disk full");
  EXPECT_EQ(calls, 3);  // aside, the failed one, back
  EXPECT_EQ(readFile(dest + "/Contents/MacOS/OrvelAgent"), "program v1");
  EXPECT_THAT(listDir(tmp / "Apps"), ElementsAre("Orvel Agent.app"));

  // When it cannot even go back, the staging folder stays with it rather than lose it.
  auto failBoth = [&](const std::string& from, const std::string& to) -> base::Error {
    if (to == dest) return base::Error::New("disk full");
    if (::rename(from.c_str(), to.c_str()) != 0) return base::FromErrno(errno);
    return {};
  };
  r = detail::moveBundle(tmp / "dl/Orvel Agent.app", tmp / "Apps", failBoth);
  ASSERT_FALSE(r.ok());
  std::vector<std::string> left = listDir(tmp / "Apps");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_THAT(left[0], StartsWith(".orvel-agent-"));
  const std::string old = tmp / ("Apps/" + left[0] + "/old.app");
  EXPECT_THAT(r.error().message(), HasSubstr("(the previous app is kept in " + old + ")"));
  EXPECT_EQ(readFile(old + "/Contents/MacOS/OrvelAgent"), "program v1");
}

TEST(CopyTree, Details) {
  TempDir tmp;
  writeFile(tmp / "a", "x");
  writeFile(tmp / "b", "y");
  base::Error e = detail::copyFile(tmp / "a", tmp / "b", 0644);  // never overwrites
  EXPECT_THAT(e.message(), StartsWith("open " + (tmp / "b") + ": "));
  EXPECT_EQ(readFile(tmp / "b"), "y");
  e = detail::copyTree(tmp / "missing", tmp / "c");
  EXPECT_THAT(e.message(), StartsWith("lstat " + (tmp / "missing") + ": "));
  // A link to an absolute place stays a link with the same text.
  writeFile(tmp / "tree/f", "f", 0600);
  ASSERT_EQ(::symlink("/nowhere/at/all", (tmp / "tree/l").c_str()), 0);
  ASSERT_EQ(detail::copyTree(tmp / "tree", tmp / "copy"), base::Error());
  EXPECT_EQ(linkTarget(tmp / "copy/l"), "/nowhere/at/all");
  EXPECT_EQ(modeOf(tmp / "copy/f"), 0600u);
}

TEST(RemoveOurs, OnlyOurStagingFolders) {
  TempDir tmp;
  writeFile(tmp / ".orvel-agent-123/x/y", "y");
  writeFile(tmp / "Orvel Agent.app/x", "x");
  detail::removeOurs("");
  detail::removeOurs(tmp / "Orvel Agent.app");
  detail::removeOurs(tmp / ".orvel-agent-123");
  EXPECT_THAT(listDir(tmp.path()), ElementsAre("Orvel Agent.app"));
}

}  // namespace
}  // namespace orvel::appmodel
