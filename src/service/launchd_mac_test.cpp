#include "service/launchd_mac.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "service/plist_mac.h"
#include "service/test_util.h"

namespace orvel::service {
namespace {

using base::testing::listDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::modeOf;
using testing::readFile;
using testing::Recorder;
using testing::TempDir;
using testing::writeFile;

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Home = tmp / "home";
    env.Dir = tmp / "home/Library/Application Support/Orvel Agent";
    env.UID = 501;
    env.Run = rec.runner();
    env.Sleep = [this](base::Duration d) { sleeps.push_back(d); };
    env.Logf = [this](std::string_view line) { logs.emplace_back(line); };
    ASSERT_EQ(base::MkdirAll(env.Home, 0755), base::Error());
  }
  std::string plistPath() const { return env.PlistPath(); }
  std::string inDir(std::string_view name) const { return base::JoinPath(env.Dir, name); }

  TempDir tmp;
  Recorder rec;
  Env env;
  std::vector<base::Duration> sleeps;
  std::vector<std::string> logs;
};

TEST_F(Service, DerivedPaths) {
  EXPECT_EQ(env.InstallPath(), inDir("OrvelAgent"));
  EXPECT_EQ(env.PlistPath(), tmp / "home/Library/LaunchAgents/app.orvel.agent.plist");
  EXPECT_EQ(env.domainTarget(), "gui/501");
  EXPECT_EQ(env.serviceTarget(), "gui/501/app.orvel.agent");
}

TEST_F(Service, InstallCopiesTheProgramAndLoadsTheService) {
  writeFile(tmp / "bin/orvel",
            "\x7f"
            "ELF program bytes",
            0700);
  ASSERT_EQ(Install(env, tmp / "bin/orvel").message(), "");

  EXPECT_EQ(modeOf(env.Dir), 0700u);
  EXPECT_EQ(readFile(env.InstallPath()),
            "\x7f"
            "ELF program bytes");
  EXPECT_EQ(modeOf(env.InstallPath()), 0755u);
  EXPECT_EQ(modeOf(base::DirName(plistPath())), 0755u);
  EXPECT_EQ(readFile(plistPath()), Plist(env.InstallPath(), inDir("launchd.log")));
  EXPECT_EQ(modeOf(plistPath()), 0644u);
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout gui/501/app.orvel.agent",
                                     "launchctl bootstrap gui/501 " + plistPath()));
  EXPECT_THAT(logs, ElementsAre("installed the program in " + env.Dir));
  EXPECT_THAT(listDir(env.Dir), ElementsAre("OrvelAgent"));  // no temporary file left
  EXPECT_THAT(listDir(base::DirName(plistPath())), ElementsAre("app.orvel.agent.plist"));
}

TEST_F(Service, InstallFromTheCopyItselfCopiesNothing) {
  writeFile(tmp / "bin/orvel", "program", 0755);
  ASSERT_EQ(Install(env, tmp / "bin/orvel"), base::Error());
  const std::string first = readFile(plistPath());
  ASSERT_EQ(::symlink(env.InstallPath().c_str(), (tmp / "link").c_str()), 0);
  for (const std::string& from : {env.InstallPath(), tmp / "link", env.Dir + "/./OrvelAgent"}) {
    logs.clear();
    ASSERT_EQ(Install(env, from), base::Error()) << from;
    EXPECT_THAT(logs, IsEmpty()) << from;
    EXPECT_EQ(readFile(env.InstallPath()), "program");
    EXPECT_EQ(readFile(plistPath()), first);
  }
}

TEST_F(Service, InstallFailures) {
  {
    base::Error e = Install(env, tmp / "missing");
    EXPECT_EQ(e.message(), "reading " + (tmp / "missing") + ": No such file or directory");
    EXPECT_TRUE(e.Is(base::ErrNotExist()));
    EXPECT_THAT(rec.lines, IsEmpty());
  }
  // The state folder's place is taken by a file.
  writeFile(tmp / "home/file", "x");
  env.Dir = tmp / "home/file/state";
  base::Error e = Install(env, tmp / "missing");
  EXPECT_THAT(e.message(), ::testing::StartsWith("creating " + env.Dir + ": "));
}

TEST_F(Service, InstallAppWritesEscapedPlistThatAppInstalledRecognises) {
  const std::string exe = tmp / "Apps/R&D <\"x\">\t/Orvel Agent.app/Contents/MacOS/OrvelAgent";
  EXPECT_FALSE(Installed(env));
  EXPECT_FALSE(AppInstalled(env, exe));
  ASSERT_EQ(InstallApp(env, exe, false), base::Error());
  EXPECT_THAT(rec.lines, IsEmpty());  // not loaded
  const std::string text = readFile(plistPath());
  EXPECT_THAT(text, HasSubstr("R&amp;D &lt;&#34;x&#34;&gt;&#x9;/Orvel Agent.app"));
  EXPECT_EQ(modeOf(plistPath()), 0644u);
  EXPECT_TRUE(AppInstalled(env, exe));
  EXPECT_TRUE(Installed(env));
  EXPECT_FALSE(AppInstalled(env, exe + "2"));

  // One byte off (an older template): no longer this app's, but still installed.
  std::string changed = text;
  changed[changed.find("<integer>30") + 9] = '6';
  writeFile(plistPath(), changed);
  EXPECT_FALSE(AppInstalled(env, exe));
  EXPECT_TRUE(Installed(env));
}

TEST_F(Service, InstallAppClearsMarkerAndTerminalCopy) {
  ASSERT_EQ(RemoveAutostart(env, false), base::Error());
  writeFile(env.InstallPath(), "old program", 0755);
  ASSERT_TRUE(AutostartOff(env));
  const std::string exe = "/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent";
  ASSERT_EQ(InstallApp(env, exe, true), base::Error());
  EXPECT_FALSE(AutostartOff(env));
  EXPECT_FALSE(base::FileExists(env.InstallPath()));
  EXPECT_THAT(logs, ElementsAre("removed the program of the Terminal install (" +
                                env.InstallPath() + "); the link to Orvel is kept"));
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout gui/501/app.orvel.agent",
                                     "launchctl bootstrap gui/501 " + plistPath()));
  // Run from the copy itself, the copy stays.
  writeFile(env.InstallPath(), "program", 0755);
  logs.clear();
  ASSERT_EQ(InstallApp(env, env.InstallPath(), false), base::Error());
  EXPECT_TRUE(base::FileExists(env.InstallPath()));
  EXPECT_THAT(logs, IsEmpty());
}

TEST_F(Service, LoadFallsBackToLoadAfterFiveBootstraps) {
  rec.failures["launchctl bootstrap"] = {"Bootstrap failed: 5: Input/output error", -1,
                                         "exit status 5"};
  ASSERT_EQ(env.load("/p.plist"), base::Error());
  EXPECT_THAT(
      rec.lines,
      ElementsAre("launchctl bootout gui/501/app.orvel.agent",
                  "launchctl bootstrap gui/501 /p.plist", "launchctl bootstrap gui/501 /p.plist",
                  "launchctl bootstrap gui/501 /p.plist", "launchctl bootstrap gui/501 /p.plist",
                  "launchctl bootstrap gui/501 /p.plist", "launchctl unload /p.plist",
                  "launchctl load -w /p.plist"));
  EXPECT_EQ(sleeps, std::vector<base::Duration>(4, std::chrono::milliseconds(500)));
  EXPECT_THAT(logs, ElementsAre("launchctl bootstrap failed (exit status 5: Bootstrap failed: 5: "
                                "Input/output error); trying the older launchctl load"));

  rec.failures["launchctl load -w"] = {"nope"};
  base::Error e = env.load("/p.plist");
  EXPECT_EQ(e.message(),
            "launchctl could not load the agent: exit status 5: Bootstrap failed: 5: "
            "Input/output error; then exit status 1 (nope)");
  EXPECT_EQ(e.cause().message(), "exit status 1");
}

// A bootstrap ended by a stop is no launchctl failure: no more tries, no fallback, no line.
TEST_F(Service, CancelledBootstrapEndsAtOnce) {
  env.Run = [this](const base::Context&, const base::Command& c) {
    rec.lines.push_back(c.name + " " + c.args[0]);
    if (c.args[0] == "bootout") return base::ProcessResult{"", {}};
    return base::ProcessResult{"", base::ErrCanceled()};
  };
  base::Error e = env.load("/p.plist");
  EXPECT_TRUE(e.Is(base::ErrCanceled())) << e.message();
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout", "launchctl bootstrap"));
  EXPECT_THAT(sleeps, IsEmpty());
  EXPECT_THAT(logs, IsEmpty());
}

TEST_F(Service, LoadStopsAtTheFirstBootstrapThatWorks) {
  rec.failures["launchctl bootstrap"] = {"", 2};
  ASSERT_EQ(env.load("/p.plist"), base::Error());
  EXPECT_EQ(rec.lines.size(), 4u);  // bootout and three bootstraps
  EXPECT_EQ(sleeps.size(), 2u);
  EXPECT_THAT(logs, IsEmpty());
}

// The marker is never written through a link: the file it points at stays as it was.
TEST_F(Service, RemoveAutostartDoesNotWriteThroughALink) {
  ASSERT_EQ(base::MkdirAll(env.Dir, 0700), base::Error());
  std::string other = env.Dir + "/../other.txt";
  writeFile(other, "keep");
  ASSERT_EQ(::symlink(other.c_str(), inDir("autostart-off").c_str()), 0);
  base::Error e = RemoveAutostart(env, false);
  EXPECT_EQ(e.message(), "writing autostart-off: a symbolic link, not followed");
  EXPECT_EQ(readFile(other), "keep");
}

TEST_F(Service, RemoveAutostart) {
  // Nothing installed: succeeds and leaves the marker.
  ASSERT_EQ(RemoveAutostart(env, false), base::Error());
  EXPECT_THAT(rec.lines, IsEmpty());
  EXPECT_TRUE(AutostartOff(env));
  EXPECT_EQ(readFile(inDir("autostart-off")),
            "The owner turned off \"start with the Mac\" in Orvel Agent's menu.\n");
  EXPECT_EQ(modeOf(inDir("autostart-off")), 0600u);
  EXPECT_EQ(modeOf(env.Dir), 0700u);

  ASSERT_EQ(InstallApp(env, "/x/Orvel Agent.app/Contents/MacOS/OrvelAgent", false), base::Error());
  ASSERT_EQ(RemoveAutostart(env, true), base::Error());
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout gui/501/app.orvel.agent"));
  EXPECT_FALSE(Installed(env));
  EXPECT_TRUE(AutostartOff(env));
}

TEST_F(Service, StopAndRestart) {
  Stop(env);
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout gui/501/app.orvel.agent"));
  rec.lines.clear();
  rec.failures["launchctl bootout"] = {"Boot-out failed: 3: No such process"};
  Stop(env);
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout gui/501/app.orvel.agent",
                                     "launchctl unload " + plistPath()));

  rec.lines.clear();
  EXPECT_EQ(Restart(env), base::Error());  // not installed: nothing
  EXPECT_THAT(rec.lines, IsEmpty());
  writeFile(plistPath(), "any");
  EXPECT_EQ(Restart(env), base::Error());
  EXPECT_THAT(rec.lines, ElementsAre("launchctl kickstart -k gui/501/app.orvel.agent"));
  rec.failures["launchctl kickstart"] = {"Could not find service"};
  EXPECT_EQ(Restart(env).message(), "restarting the agent: exit status 1 (Could not find service)");
}

TEST_F(Service, UninstallRemovesEverything) {
  writeFile(plistPath(), "p");
  writeFile(env.InstallPath(), "prog");
  for (const char* f : {"agent.json", "agent.lock", "autostart-off", "remote.json", "games.json"}) {
    writeFile(inDir(f), "x");
  }
  ASSERT_EQ(Uninstall(env), base::Error());
  EXPECT_THAT(rec.lines, ElementsAre("launchctl bootout gui/501/app.orvel.agent"));
  EXPECT_FALSE(base::FileExists(plistPath()));
  EXPECT_FALSE(base::FileExists(env.Dir));
  EXPECT_TRUE(base::FileExists(base::DirName(plistPath())));

  // Nothing left to remove is no failure; UninstallSelf leaves launchd alone.
  rec.lines.clear();
  ASSERT_EQ(UninstallSelf(env), base::Error());
  EXPECT_THAT(rec.lines, IsEmpty());
}

TEST_F(Service, UninstallGoesOnPastAFileItCannotRemove) {
  for (const char* f : {"agent.json", "launchd.log", "remote.json", "other.txt"}) {
    writeFile(inDir(f), "x");
  }
  // Folders with content cannot be removed as files: the first one is reported.
  writeFile(inDir("agent.log/x"), "x");
  writeFile(inDir("games.json/x"), "x");
  base::Error e = Uninstall(env);
  EXPECT_THAT(e.message(), ::testing::StartsWith("removing " + inDir("agent.log") + ": "));
  EXPECT_THAT(listDir(env.Dir), ElementsAre("agent.log", "games.json", "other.txt"));
}

TEST_F(Service, UninstallKeepsAFolderWithOtherFiles) {
  writeFile(inDir("agent.json"), "x");
  writeFile(inDir("notes.txt"), "mine");
  ASSERT_EQ(Uninstall(env), base::Error());
  EXPECT_THAT(listDir(env.Dir), ElementsAre("notes.txt"));
}

TEST(OpenURL, OnlyWebAddressesReachOpen) {
  Recorder rec;
  for (const char* url : {"file:///etc/passwd", "mailto:a@b.c", "HTTP://example.com", "",
                          "-a Calculator", " https://x", "httpx://x"}) {
    base::Error e = OpenURLWith(rec.runner(), url);
    EXPECT_EQ(e.message(), "refusing to open " + base::Quote(url) + ": not a web address");
  }
  EXPECT_THAT(rec.lines, IsEmpty());

  EXPECT_EQ(OpenURLWith(rec.runner(), "https://orvel.app/pc?code=ABCD-EFGH&for=mac"),
            base::Error());
  EXPECT_EQ(OpenURLWith(rec.runner(), "http://127.0.0.1:1/x y"), base::Error());
  EXPECT_THAT(rec.lines, ElementsAre("open https://orvel.app/pc?code=ABCD-EFGH&for=mac",
                                     "open http://127.0.0.1:1/x y"));
  rec.failures["open"] = {"  LSOpenURLsWithRole() failed  "};
  EXPECT_EQ(OpenURLWith(rec.runner(), "https://x").message(),
            "opening the browser: exit status 1 (LSOpenURLsWithRole() failed)");
}

TEST(WriteAtomic, WritesWithModeAndLeavesNothingBehind) {
  TempDir tmp;
  const std::string path = tmp / "f.plist";
  ASSERT_EQ(detail::writeAtomic(path, "one", 0644), base::Error());
  ASSERT_EQ(detail::writeAtomic(path, "two", 0755), base::Error());
  EXPECT_EQ(readFile(path), "two");
  EXPECT_EQ(modeOf(path), 0755u);
  EXPECT_THAT(listDir(tmp.path()), ElementsAre("f.plist"));
}

TEST(WriteAtomic, FailuresKeepTheOldFile) {
  TempDir tmp;
  base::Error e = detail::writeAtomic(tmp / "no/such/f", "x", 0644);
  EXPECT_EQ(e.message(), "writing " + (tmp / "no/such/f") + ": No such file or directory");
  // A folder in the target's place: the rename fails and the temporary file goes.
  writeFile(tmp / "d/inside", "keep");
  e = detail::writeAtomic(tmp / "d", "x", 0644);
  EXPECT_THAT(e.message(), ::testing::StartsWith("replacing " + (tmp / "d") + ": "));
  EXPECT_THAT(listDir(tmp.path()), ElementsAre("d"));
  EXPECT_EQ(readFile(tmp / "d/inside"), "keep");
}

TEST(WriteAtomic, ConcurrentWritersUseTheirOwnTemporaryFiles) {
  TempDir tmp;
  const std::string path = tmp / "remote.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (detail::writeAtomic(path, std::string(1000, static_cast<char>('a' + t)), 0600)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string got = readFile(path);
  EXPECT_EQ(got, std::string(1000, got[0]));  // one whole write, never a mix
  EXPECT_THAT(listDir(tmp.path()), ElementsAre("remote.json"));
}

TEST(SamePlace, Table) {
  TempDir tmp;
  writeFile(tmp / "a/file", "x");
  ASSERT_EQ(::symlink((tmp / "a").c_str(), (tmp / "link").c_str()), 0);
  struct Case {
    std::string a, b;
    bool want;
  };
  for (const Case& c : {
           Case{tmp / "a/file", tmp / "link/file", true},          // through a link
           Case{tmp / "a/file", tmp / "a//./file", true},          // both resolve
           Case{tmp / "a/missing", tmp / "a/../a/missing", true},  // cleaned texts
           Case{tmp / "link/missing", tmp / "a/missing", false},   // not resolved, texts differ
           Case{tmp / "a/file", tmp / "a/other", false},
       }) {
    EXPECT_EQ(detail::samePlace(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace orvel::service
