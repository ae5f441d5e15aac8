#include "base/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvel::base {
namespace {

using namespace std::chrono_literals;

// Overwrites o.argv and keeps the other options.
ProcessResult sh(const std::string& script, ProcessOptions o = {}) {
  o.argv = {"/bin/sh", "-c", script};
  return RunProcess(Context::Background(), o);
}

TEST(Process, CapturesStdoutAndOptionallyStderr) {
  auto r = sh("echo out; echo err >&2");
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "out\n");
  ProcessOptions o;
  o.mergeStderr = true;
  r = sh("echo out; echo err >&2", o);
  EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(Process, ExtraEnvironmentReplacesInheritedKeys) {
  setenv("LC_ALL", "fr_FR.UTF-8", 1);
  ProcessOptions o;
  o.extraEnv = {"LC_ALL=C", "LANG=C"};
  auto r = sh("env | grep -E '^(LC_ALL|LANG)=' | sort", o);
  // One line for each key shows that the inherited LC_ALL was replaced and not doubled; sort makes
  // the order fixed.
  EXPECT_EQ(r.output, "LANG=C\nLC_ALL=C\n");
  unsetenv("LC_ALL");
}

TEST(Process, ExitStatusAndMissingProgram) {
  auto r = sh("echo partial; exit 3");
  EXPECT_EQ(r.output, "partial\n");
  ASSERT_NE(r.err.As<ExitStatus>(), nullptr);
  EXPECT_EQ(r.err.As<ExitStatus>()->code, 3);
  EXPECT_EQ(r.err.message(), "exit status 3");
  ProcessOptions o;
  o.argv = {"orvel-no-such-program"};
  r = RunProcess(Context::Background(), o);
  EXPECT_TRUE(r.err.Is(ErrNotExist()));
}

TEST(Process, CancellationKillsTheChildPromptly) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  ProcessOptions o;
  // exec puts sleep in the shell's place under the same pid. The 10 s bound below is well under
  // its 30 s, so only a kill can meet it.
  o.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(ctx, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded())) << r.err.message();
  EXPECT_EQ(r.output, "started\n");
}

TEST(Process, GivesUpOnAPipeHeldByAGrandchild) {
  ProcessOptions o;
  o.pipeGrace = 100ms;
  auto start = std::chrono::steady_clock::now();
  // The child exits at once but leaves a background process holding stdout.
  auto r = sh("echo hi; (trap '' HUP; sleep 5) & exit 0", o);
  // The background sleep holds the pipe for about 5 s, so finishing within 4 s means that the
  // grace period ended the reading.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The output may be cut short, so this is no success.
  EXPECT_EQ(r.err.message(), "/bin/sh: output still open 100ms after the program ended");
  EXPECT_EQ(r.err.As<ExitStatus>(), nullptr);
  EXPECT_EQ(r.output, "hi\n");
}

TEST(Process, LookPath) {
  EXPECT_EQ(LookPath("sh").empty(), false);
  EXPECT_EQ(LookPath("orvel-no-such-program"), "");
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
}

}  // namespace
}  // namespace orvel::base

namespace orvel::base {
namespace {

TEST(DescriptorLimit, RaisedTowardTheWantedNumberWithinTheHardLimit) {
  constexpr std::uint64_t kInfinity = ~std::uint64_t{0};
  struct {
    std::uint64_t soft, hard, want, got;
  } cases[] = {
      {256, kInfinity, 4096, 4096},   // launchd's default under an unlimited hard limit
      {256, 1024, 4096, 1024},        // the hard limit holds
      {8192, kInfinity, 4096, 8192},  // never lowered
      {256, 256, 4096, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RaisedLimit(c.soft, c.hard, c.want), c.got) << c.soft << " " << c.hard;
  }
  EXPECT_FALSE(RaiseDescriptorLimit(0)) << "asking for less changes nothing";
}

}  // namespace
}  // namespace orvel::base
