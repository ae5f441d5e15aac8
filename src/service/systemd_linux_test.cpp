// The Linux program's user service: the unit text (checked by systemd's own parser), install and
// uninstall through a recording runner.
#include "service/systemd_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testing/skip.h"
#include "service/test_util.h"

namespace orvel::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::modeOf;
using testing::readFile;
using testing::Recorder;
using testing::TempDir;
using testing::writeFile;

// What `systemd-analyze verify` says of a unit file (it exits 0 with warnings too, so the output
// is the verdict); nullopt when the tool is missing.
std::optional<std::string> verify(const TempDir& tmp, const std::string& unitPath) {
  if (base::LookPath("systemd-analyze").empty()) return std::nullopt;
  // --user needs a runtime folder to exist, not a running manager.
  std::string runtime = tmp / "runtime";
  (void)base::MkdirAll(runtime, 0700);
  base::ProcessOptions o;
  o.argv = {"systemd-analyze", "verify", "--user", "--man=no", unitPath};
  o.extraEnv = {"XDG_RUNTIME_DIR=" + runtime};
  o.mergeStderr = true;
  base::ProcessResult r = base::RunProcess(base::Context::Background(), o);
  return r.output + (r.err ? "(" + r.err.message() + ")" : "");
}

TEST(Unit, ThePackagesUnitIsTheOneInstallWritesForUsrBin) {
  EXPECT_EQ(readFile(std::string(ORVEL_SOURCE_DIR) + "/packaging/orvel-agent.service"),
            Unit("/usr/bin/orvel-agent"));
}

// Every awkward byte in a path reaches systemd as the same path: verify finds the program.
TEST(Unit, AwkwardPathsAreQuotedSoSystemdReadsThemBack) {
  TempDir tmp;
  struct Case {
    const char* name;    // the program's folder inside tmp
    const char* quoted;  // how ExecStart= writes it after tmp's path, or nullptr: unquoted
  } cases[] = {
      {"plain", nullptr}, {"with space", "with space"}, {"50%off", "50%%off"},
      {"$HOME", "$HOME"}, {"semi;colon", "semi;colon"}, {"caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    std::string dir = tmp / c.name;
    std::string program = dir + "/orvel-agent";
    writeFile(program, "#!/bin/sh\n", 0755);
    std::string unit = Unit(program, dir);
    std::string want = c.quoted ? "ExecStart=\"" + tmp.path() + "/" + c.quoted + "/orvel-agent\""
                                : "ExecStart=" + program;
    EXPECT_THAT(unit, HasSubstr(want + " --background\n")) << c.name;
    std::string unitPath = tmp / "unit/orvel-agent.service";
    writeFile(unitPath, unit);
    auto said = verify(tmp, unitPath);
    if (!said) ORVEL_SKIP_MISSING() << "systemd-analyze is not installed (package systemd)";
    EXPECT_EQ(*said, "") << c.name;
  }
  // A path systemd would misread shows up: the check above is not vacuous.
  std::string unitPath = tmp / "unit/orvel-agent.service";
  writeFile(unitPath, "[Service]\nExecStart=" + tmp.path() + "/with space/orvel-agent\n");
  EXPECT_THAT(*verify(tmp, unitPath), HasSubstr("is not executable"));
}

TEST(Unit, NamesTheStateFolderOnlyWhenGiven) {
  EXPECT_THAT(Unit("/usr/bin/orvel-agent"), ::testing::Not(HasSubstr("Environment=")));
  EXPECT_THAT(Unit("/usr/bin/orvel-agent", "/srv/o a"),
              HasSubstr("[Service]\nEnvironment=\"ORVEL_AGENT_HOME=/srv/o a\"\nExecStart="));
}

TEST(Unit, PackagedPlaces) {
  EXPECT_TRUE(PackagedPlace("/usr/bin/orvel-agent"));
  EXPECT_TRUE(PackagedPlace("/usr/local/bin/orvel-agent"));
  EXPECT_TRUE(PackagedPlace("/usr//bin/./orvel-agent"));
  EXPECT_FALSE(PackagedPlace("/usr/bin/sub/orvel-agent"));
  EXPECT_FALSE(PackagedPlace("/home/u/bin/orvel-agent"));
  EXPECT_FALSE(PackagedPlace("/usr/bin/../../tmp/orvel-agent"));
}

class UserService : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Home = tmp / "home";
    env.Dir = tmp / "home/.local/state/orvel-agent";
    env.ConfigHome = tmp / "home/.config";
    env.UID = 1000;
    env.Run = rec.runner();
    env.Logf = [this](std::string_view line) { logs.emplace_back(line); };
    ASSERT_EQ(base::MkdirAll(env.Home, 0755), base::Error());
    program = tmp / "build/orvel-agent";
    writeFile(program, "program bytes", 0755);
  }
  std::string inDir(std::string_view name) const { return base::JoinPath(env.Dir, name); }

  TempDir tmp;
  Recorder rec;
  Env env;
  std::string program;
  std::vector<std::string> logs;
};

TEST_F(UserService, InstallCopiesWritesTheUnitAndStartsIt) {
  rec.answers["loginctl"] = "no";
  auto r = InstallUnit(env, program);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->program, inDir("OrvelAgent"));
  EXPECT_FALSE(r->lingering);
  EXPECT_EQ(readFile(inDir("OrvelAgent")), "program bytes");
  EXPECT_EQ(modeOf(inDir("OrvelAgent")), 0755u);
  EXPECT_EQ(modeOf(env.Dir), 0700u);
  EXPECT_EQ(env.UnitPath(), tmp / "home/.config/systemd/user/orvel-agent.service");
  EXPECT_EQ(readFile(env.UnitPath()), Unit(inDir("OrvelAgent")));  // the default folder: not named
  EXPECT_EQ(modeOf(env.UnitPath()), 0644u);
  EXPECT_THAT(rec.lines, ElementsAre("systemctl --user daemon-reload",
                                     "systemctl --user is-active orvel-agent.service",
                                     "systemctl --user enable --now orvel-agent.service",
                                     "loginctl show-user 1000 --property=Linger --value"));
  EXPECT_THAT(logs, ElementsAre("installed the program in " + env.Dir));
  EXPECT_TRUE(UnitInstalled(env));
}

TEST_F(UserService, InstallRestartsARunningCopyAndKeepsAPackagedProgramInPlace) {
  rec.answers["systemctl --user is-active"] = "active";
  rec.answers["loginctl"] = "yes";
  writeFile(inDir("OrvelAgent"), "an earlier copy", 0755);
  writeFile(inDir("agent.json"), "{}", 0600);
  auto r = InstallUnit(env, "/usr/bin/orvel-agent");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->program, "/usr/bin/orvel-agent");
  EXPECT_TRUE(r->lingering);
  EXPECT_EQ(readFile(inDir("OrvelAgent")), "<missing>");  // the earlier copy is gone
  EXPECT_EQ(readFile(inDir("agent.json")), "{}");         // the link is not
  EXPECT_THAT(logs, ElementsAre("removed the program of the earlier install (" +
                                inDir("OrvelAgent") + "); the link to Orvel is kept"));
  EXPECT_EQ(readFile(env.UnitPath()), Unit("/usr/bin/orvel-agent"));
  EXPECT_THAT(rec.lines, ElementsAre("systemctl --user daemon-reload",
                                     "systemctl --user is-active orvel-agent.service",
                                     "systemctl --user enable --now orvel-agent.service",
                                     "systemctl --user restart orvel-agent.service",
                                     "loginctl show-user 1000 --property=Linger --value"));
}

TEST_F(UserService, AnotherStateFolderIsNamedInTheUnit) {
  env.Dir = tmp / "elsewhere";
  ASSERT_TRUE(InstallUnit(env, program).ok());
  EXPECT_EQ(readFile(env.UnitPath()), Unit(inDir("OrvelAgent"), env.Dir));
}

TEST_F(UserService, InstallFailuresCarryTheToolsOutput) {
  struct Case {
    const char* prefix;
    const char* want;
  } cases[] = {
      {"systemctl --user daemon-reload",
       "systemctl could not reload the user services: exit status 1 (Failed to connect to bus: "
       "No medium found)"},
      {"systemctl --user enable",
       "systemctl could not start the agent: exit status 1 (Failed to connect to bus: No medium "
       "found)"},
  };
  for (const Case& c : cases) {
    rec.failures.clear();
    rec.failures[c.prefix] = {"Failed to connect to bus: No medium found"};
    auto r = InstallUnit(env, program);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Outside text is escaped and cut in the error.
  rec.failures.clear();
  rec.failures["systemctl --user enable"] = {"line one\nline two\x1b[31m" + std::string(400, 'x')};
  auto r = InstallUnit(env, program);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("(line one\\nline two\\x1b[31mxxx"));
  EXPECT_LT(r.error().message().size(), 320u);
  // Linger unknown (no logind) reads as not lingering.
  rec.failures.clear();
  rec.failures["loginctl"] = {"Failed to get user: No such device"};
  EXPECT_FALSE(InstallUnit(env, program)->lingering);
}

TEST_F(UserService, UninstallStopsRemovesAndReloads) {
  rec.failures["systemctl --user disable"] = {"Unit file orvel-agent.service does not exist."};
  ASSERT_TRUE(InstallUnit(env, program).ok());
  for (const char* name : {"agent.json", "agent.log", "agent.lock", "remote.json", "games.json"}) {
    writeFile(inDir(name), "x", 0600);
  }
  rec.lines.clear();
  EXPECT_EQ(UninstallUnit(env), base::Error());
  EXPECT_THAT(rec.lines, ElementsAre("systemctl --user disable --now orvel-agent.service",
                                     "systemctl --user daemon-reload"));
  EXPECT_FALSE(UnitInstalled(env));
  EXPECT_FALSE(base::FileExists(env.Dir));
  EXPECT_TRUE(base::FileExists(env.ConfigHome + "/systemd/user"));  // the user's folders stay
  // Again, with nothing left: no failure.
  EXPECT_EQ(UninstallUnit(env), base::Error());
}

TEST_F(UserService, UninstallReportsTheFirstFileItCouldNotRemoveAndRemovesTheRest) {
  writeFile(inDir("agent.json"), "{}", 0600);
  (void)base::MkdirAll(inDir("agent.log/inside"), 0700);  // a folder that is not empty
  EXPECT_THAT(UninstallUnit(env).message(), HasSubstr("removing " + inDir("agent.log") + ": "));
  EXPECT_FALSE(base::FileExists(inDir("agent.json")));
  EXPECT_TRUE(base::FileExists(env.Dir));
}

TEST_F(UserService, RestartOnlyWhenAUnitIsKnown) {
  if (base::FileExists(kPackageUnitPath)) GTEST_SKIP() << "the package is installed here";
  EXPECT_EQ(RestartUnit(env), base::Error());
  EXPECT_TRUE(rec.lines.empty());
  writeFile(env.UnitPath(), Unit(program));
  rec.failures["systemctl"] = {"Failed to connect to bus"};
  EXPECT_EQ(RestartUnit(env).message(),
            "restarting the agent: exit status 1 (Failed to connect to bus)");
  EXPECT_THAT(rec.lines, ElementsAre("systemctl --user try-restart orvel-agent.service"));
}

TEST_F(UserService, AProgramPathSystemdWouldRefuseIsRefusedBeforeAnythingIsWritten) {
  for (const char* name : {"tab\there", "quo\"te", "it's", "back\\slash"}) {
    env.Dir = tmp / name;
    auto r = InstallUnit(env, program);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(),
              "systemd cannot start a program whose path holds a control character, a quote or a "
              "backslash: " +
                  base::Quote(base::JoinPath(tmp / name, "OrvelAgent")));
    EXPECT_FALSE(base::FileExists(env.Dir)) << name;
  }
  EXPECT_FALSE(UnitInstalled(env));
  EXPECT_TRUE(rec.lines.empty());
}

}  // namespace
}  // namespace orvel::service
