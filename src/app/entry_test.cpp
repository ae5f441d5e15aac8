/*
 * Checks the choice of mode, the settings check, the path rules and the process's signal setup.
 * The run helper calls the real Main with modes that only record their name and return a number,
 * so no mode really starts. The path tests use plain strings and a temporary folder with a real
 * link. The signal test works in a forked child, because a file-size limit would otherwise stay on
 * the test program.
 */
#include "app/entry.h"
#include "app/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvel::app {
namespace {

struct Outcome {
  std::string called;  // which mode ran, with its arguments
  // Neither Main nor the recording modes return -1, so a status that was never set stands out.
  int status = -1;
  std::string out, err;
};

// Each recording mode returns its own number, 10 to 15. The status therefore shows both which mode
// ran and that Main passed its result on unchanged.
Outcome run(std::vector<std::string> args, const std::string& self,
            Settings s = {"https://x.supabase.co", "k", "https://orvel.example", "abc1234"}) {
  Outcome r;
  Modes m;
  m.runApp = [&](const std::string& self, const std::string& bundle, bool bg) {
    r.called = "app " + bundle + (bg ? " background" : "");
    return 10;
  };
  m.runLink = [&] {
    r.called = "link";
    return 11;
  };
  m.runInstall = [&](const std::string& self, bool in) {
    r.called = std::string("install ") + (in ? "bundle" : "bare");
    return 12;
  };
  m.runBackground = [&] {
    r.called = "background";
    return 13;
  };
  m.runUninstall = [&] {
    r.called = "uninstall";
    return 14;
  };
  m.runRemote = [&](const std::string& a) {
    r.called = "remote " + a;
    return 15;
  };
  std::ostringstream out, err;
  r.status = Main(std::move(args), self, s, m, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

const std::string kBare = "/Users/u/bin/OrvelAgent";
const std::string kApp = "/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent";

TEST(Entry, ChoosesTheMode) {
  struct {
    std::vector<std::string> args;
    std::string self;
    std::string called;
    int status;
    // When false, standard output must be empty, so a mode that starts prints no usage text.
    bool usage;
  } cases[] = {
      {{}, kApp, "app /Applications/Orvel Agent.app", 10, false},
      {{"-psn_0_12345"}, kApp, "app /Applications/Orvel Agent.app", 10, false},
      {{"-psn_0_12345", "--link"}, kApp, "link", 11, false},
      {{"--background"}, kApp, "app /Applications/Orvel Agent.app background", 10, false},
      {{"--background"}, kBare, "background", 13, false},
      {{"--link"}, kApp, "link", 11, false},
      {{"--install"}, kApp, "install bundle", 12, false},
      {{"--install"}, kBare, "install bare", 12, false},
      {{"--uninstall"}, kBare, "uninstall", 14, false},
      {{"--remote-apps"}, kBare, "remote --remote-apps", 15, false},
      {{}, kBare, "", 0, true},
      {{"--help"}, kBare, "", 0, true},
      {{"-h"}, kApp, "", 0, true},
      {{"help"}, kBare, "", 0, true},
      {{"--Link"}, kBare, "", 2, true},
      {{"link"}, kBare, "", 2, true},
      {{"--link", "--install"}, kBare, "", 2, true},
      {{"--background", "--link"}, kApp, "", 2, true},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args, c.self);
    EXPECT_EQ(r.called, c.called) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.usage ? kUsage : "") << testing::PrintToString(c.args);
  }
}

TEST(Entry, VersionAndUsageText) {
  Outcome r = run({"-v"}, kBare);
  EXPECT_EQ(r.out, "Orvel Agent abc1234\n");
  EXPECT_EQ(r.status, 0);
  std::string usage = kUsage;
  // The first line is 65 characters and its newline, 66 in all.
  EXPECT_EQ(usage.substr(0, 66),
            "Orvel Agent: sends this Mac's measurements to your Orvel account.\n");
  EXPECT_EQ(usage.back(), '\n');
  // Main accepts --background, but the usage text must not mention it.
  EXPECT_EQ(usage.find("--background"), std::string::npos);
}

TEST(Entry, MissingSettingsStopOnlyTheModesThatNeedThem) {
  // The blank key must count as missing even though it isn't empty.
  Settings s{"https://x.supabase.co", "   ", "https://orvel.example", "abc1234"};
  for (const char* a : {"--link", "--install", "--background"}) {
    Outcome r = run({a}, kBare, s);
    EXPECT_EQ(r.status, 2) << a;
    EXPECT_EQ(r.called, "");
    // The last newline is added by Main; SettingsMessage itself ends without one.
    EXPECT_EQ(r.err,
              "This copy of Orvel Agent was built without its settings (anon key), so it cannot "
              "reach Orvel.\n\nPlease download Orvel Agent again from Orvel.\n");
  }
  EXPECT_EQ(run({"--uninstall"}, kBare, s).called, "uninstall");
  EXPECT_EQ(run({"--remote-on"}, kBare, s).called, "remote --remote-on");
  EXPECT_EQ(missingSettings(Settings{}),
            (std::vector<std::string>{"Supabase URL", "anon key", "Orvel URL", "version"}));
}

TEST(Entry, BundleOf) {
  struct {
    std::string exe, bundle;
    bool in;
  } cases[] = {
      {kApp, "/Applications/Orvel Agent.app", true},
      {"/Applications/Orvel Agent.app/Contents/MacOS/../MacOS/OrvelAgent",
       "/Applications/Orvel Agent.app", true},
      {"/x/Orvel.APP/Contents/MacOS/OrvelAgent", "", false},
      {"/x/Orvel.app/contents/MacOS/OrvelAgent", "", false},
      {"/x/Orvel.app/Contents/Macos/OrvelAgent", "", false},
      {kBare, "", false},
      {"/Contents/MacOS/OrvelAgent", "", false},
  };
  for (const auto& c : cases) {
    auto [b, in] = BundleOf(c.exe);
    EXPECT_EQ(b, c.bundle) << c.exe;
    EXPECT_EQ(in, c.in) << c.exe;
  }
}

TEST(Entry, SelfPathResolvesRelativeAndLinkedPaths) {
  namespace fs = std::filesystem;
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/orvel-self-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The temporary folder may itself lie behind a link, as /tmp does on macOS. Since resolveSelf
  // resolves links, the expected paths must be resolved as well.
  std::string dir = fs::canonical(tmpl);
  std::string real = dir + "/OrvelAgent";
  { std::ofstream(real) << "x"; }
  fs::create_symlink(real, dir + "/link");
  EXPECT_EQ(resolveSelf("./link", dir), real);
  EXPECT_EQ(resolveSelf(dir + "/link", "/"), real);
  // A file that doesn't exist can't be resolved, so its absolute path comes back unchanged.
  EXPECT_EQ(resolveSelf(dir + "/gone", "/"), dir + "/gone");
  EXPECT_EQ(resolveSelf("rel", ""), "");
  EXPECT_EQ(resolveSelf("", dir), "");
  EXPECT_FALSE(selfPath().empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvel::app

namespace orvel::app {
namespace {

// Past the process's file-size limit a write fails with EFBIG and the program goes on, as on a
// full disk; the default action of SIGXFSZ would end it.
TEST(ProcessSignals, WritePastFileSizeLimitFails) {
  // The process number keeps test programs running at the same time from sharing the file.
  std::string path = ::testing::TempDir() + "/fsize-" + std::to_string(::getpid());
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Must come before the write past the limit, or SIGXFSZ would end the child and the parent
    // would see a signal instead of a status.
    PrepareProcessSignals();
    struct rlimit lim {
      16, 16
    };
    // Each step has its own exit code, 3 to 5, so the parent's check shows where the child failed.
    // _exit leaves without running the exit handlers copied from the test program.
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(4);
    char buf[64] = {};
    (void)::write(fd, buf, 16);
    // The write before this one fills the file to its 16 bytes. This one starts at the limit, so
    // not even a part fits and it must fail instead of returning a short count.
    ssize_t n = ::write(fd, buf, sizeof buf);
    ::_exit(n < 0 && errno == EFBIG ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unlink(path.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvel::app
