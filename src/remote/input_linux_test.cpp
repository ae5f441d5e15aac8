// Real synthetic input on an Xvfb display that the test starts itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/skip.h"
#include "remote/detail.h"
#include "remote/testutil.h"

// Checks the Linux system in three situations: no display named, a display that cannot be opened,
// and a real server. For the last, a helper starts Xvfb, learns its display number through a pipe,
// and stops it when the test scope ends. Results are read back with xdotool, a separate client, so
// they show what the server did and not what the code under test believes.
extern char** environ;

namespace orvel::remote {
namespace {

// An Xvfb server on a display number it picks itself (-displayfd).
struct Xvfb {
  pid_t pid = -1;
  std::string display;

  Xvfb() {
    std::string path = base::LookPath("Xvfb");
    if (path.empty()) return;
    int p[2];
    if (::pipe(p) != 0) return;
    base::Fd in(p[0]), out(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out.get(), 3);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {path, "-displayfd",  "3",         "-screen",
                                     "0",  "1024x768x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    out.reset();
    if (rc != 0) {
      pid = -1;
      return;
    }
    std::string num;
    char c;
    while (::read(in.get(), &c, 1) == 1 && c != '\n') num.push_back(c);
    in.reset();
    if (!num.empty()) display = ":" + num;
  }
  ~Xvfb() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Keeps the first two fields, such as "x:30 y:40". Shorter output comes back whole, so a failed
// comparison shows what xdotool said.
std::string pointer(const std::string& display) {
  base::ProcessOptions o;
  o.argv = {"xdotool", "getmouselocation"};
  o.extraEnv = {"DISPLAY=" + display};
  auto r = base::RunProcess(base::Context::Background(), o);
  auto f = base::Fields(r.output);
  return f.size() >= 2 ? std::string(f[0]) + " " + std::string(f[1]) : r.output;
}

// A headless machine: no display named, so input is unavailable and X11 is never loaded.
TEST(LinuxSystem, NoDisplayNamed) {
  std::string saved = base::Getenv("DISPLAY");
  // RTLD_NOLOAD only asks whether the library is already in the process. If it was, the check at
  // the end would prove nothing and is left out.
  bool loadedBefore = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD) != nullptr;
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "DISPLAY unset" : "DISPLAY empty");
    if (unset) ::unsetenv("DISPLAY");
    else ::setenv("DISPLAY", "", 1);
    testing::LogLines log;
    auto sys = detail::NewLinuxSystem(log.logger(), "");
    EXPECT_FALSE(sys->Caps().Input);
    for (auto e : {sys->MouseMove(1, 1), sys->Key("tab"), sys->TypeText("x")}) {
      EXPECT_TRUE(e.Is(ErrNotAvailable())) << e.message();
      EXPECT_EQ(e.message(),
                "not available on this system: no X display is named (DISPLAY is not set)");
    }
    EXPECT_TRUE(log.lines().empty());
  }
  if (!loadedBefore) {
    EXPECT_EQ(::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD), nullptr) << "libX11 was loaded";
  }
  ::unsetenv("DISPLAY");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(LinuxSystem, NoDisplay) {
  testing::LogLines log;
  // A named display passes the early return for headless machines, so this test needs libX11 and
  // libXtst to load and fails only at opening the display.
  auto sys = detail::NewLinuxSystem(log.logger(), ":65000");
  base::OrderedJson caps = sys->Caps();
  EXPECT_EQ(base::DumpJson(caps),
            R"({"os":"linux","input":false,"power":false,"media":false,"launch":false})");
  auto err = sys->MouseMove(1, 1);
  EXPECT_TRUE(err.Is(ErrNotAvailable()));
  EXPECT_EQ(err.message(), "not available on this system: cannot open display \":65000\"");
  for (auto e : {sys->Power("sleep"), sys->Media("mute"), sys->SetVolume(3), sys->Open("/bin", {}),
                 sys->Key("tab"), sys->TypeText("x")}) {
    EXPECT_TRUE(e.Is(ErrNotAvailable())) << e.message();
  }
  EXPECT_TRUE(sys->Exists("/"));
}

TEST(LinuxSystem, DrivesAnXvfbDisplay) {
  if (base::LookPath("Xvfb").empty() || base::LookPath("xdotool").empty()) {
    ORVEL_SKIP_MISSING() << "Xvfb or xdotool is not installed";
  }
  Xvfb x;
  ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
  testing::LogLines log;
  auto sys = detail::NewLinuxSystem(log.logger(), x.display);
  EXPECT_TRUE(sys->Caps().Input);
  // The move is larger than the 1024x768 screen, so the pointer stops at the corner. From that
  // known origin the relative move of 30, 40 can be checked as a position.
  ASSERT_FALSE(sys->MouseMove(-4000, -4000));
  EXPECT_EQ(pointer(x.display), "x:0 y:0");
  ASSERT_FALSE(sys->MouseMove(30, 40));
  EXPECT_EQ(pointer(x.display), "x:30 y:40");
  EXPECT_FALSE(sys->MouseButton("l", true));
  EXPECT_FALSE(sys->MouseButton("l", false));
  // At 40 points per click this is three clicks of button 5.
  EXPECT_FALSE(sys->Scroll(0, -120));
  EXPECT_FALSE(sys->Key("enter"));
  // Covers a Latin-1 symbol (0xE9), a surrogate pair (keysym 0x0101F600) and a line break typed as
  // Return.
  EXPECT_FALSE(sys->TypeText("Hé😀\nok"));
  EXPECT_EQ(sys->MouseButton("x", true), ErrNotAvailable());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace orvel::remote
