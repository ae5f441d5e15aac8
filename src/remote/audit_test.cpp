#include "remote/audit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "base/strings.h"
#include "remote/testutil.h"

namespace orvel::remote {
namespace {

using testing::TempDir;

std::string readAll(const std::string& p) { return *base::ReadFile(p, 64 << 20); }

base::NowFunc fixedClock() {
  return [] { return base::FromUnix(1798761600); };
}

TEST(Audit, ForgedTextGivesOneShortLineEach) {
  const std::string big(1 << 20, 'x');
  struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"line breaks", "{\"action\":\"a\nb\r\nc\"}"},
      {"terminal escapes", "\x1b[2J\x1b]0;owned\x07\x1b[31m"},
      {"Unicode line separators", "a\u2028b\u2029c\u0085d"},
      {"invalid UTF-8", "\xff\xfe\xc3"},
      {"a record inside a record", "\"},\"event\":\"session_opened\",\"prev\":\"\"}\n{\"x\":\""},
      {"1 MiB", big},
      {"NUL bytes", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path() + "/" + kAuditFile;
    Audit a(path, fixedClock());
    // The forged text in every field that comes from outside.
    ASSERT_FALSE(a.Command(c.text, c.text, c.text, "failed", c.text));
    ASSERT_FALSE(a.SessionClosed(c.text, c.text, 1, {{c.text, 2}}));
    std::string all = readAll(path);
    auto lines = base::Lines(all);
    ASSERT_EQ(lines.size(), 2u);
    for (auto l : lines) {
      EXPECT_LT(l.size(), 4096u);
      for (unsigned char ch : l) EXPECT_GE(ch, 0x20) << "a control byte in the file";
    }
    auto r = ReadAudit(path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->holds) << r->why;
    ASSERT_EQ(r->lines.size(), 2u);
    for (const auto& l : r->lines) {
      EXPECT_LT(l.size(), 4096u);
      for (unsigned char ch : l) EXPECT_GE(ch, 0x20) << "a control byte in the readable line";
    }
  }
}

TEST(Audit, RecordsReadBackInOrder) {
  TempDir dir;
  const std::string path = dir.path() + "/" + kAuditFile;
  Audit a(path, fixedClock());
  ASSERT_FALSE(a.Command("c1", "media", "{\"action\":\"mute\"}", "ok", ""));
  ASSERT_FALSE(a.SessionOpened("orvel-remote-0123"));
  ASSERT_FALSE(a.SessionClosed("orvel-remote-0123", "ended from Orvel", 12,
                               {{"bad signature", 2}, {"stale counter", 1}}));
  ASSERT_FALSE(a.Command("c2", "power", "{\"action\":\"sleep\"}", "unsupported",
                         "power commands are not available on this system"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto r = ReadAudit(path);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->holds);
  ASSERT_EQ(r->lines.size(), 4u);
  const std::string stamp = base::FormatLogStamp(base::FromUnix(1798761600));
  EXPECT_EQ(r->lines[0], stamp + " command media {\"action\":\"mute\"} (id c1): ok");
  EXPECT_EQ(r->lines[1], stamp + " live session opened (orvel-remote-0123)");
  EXPECT_EQ(r->lines[2], stamp +
                             " live session closed (ended from Orvel): 12 batches applied, 3 "
                             "refused (bad signature: 2, stale counter: 1)");
  EXPECT_EQ(r->lines[3], stamp +
                             " command power {\"action\":\"sleep\"} (id c2): unsupported: power "
                             "commands are not available on this system");
}

TEST(Audit, NeverWritesThroughALink) {
  TempDir dir;
  const std::string path = dir.path() + "/" + kAuditFile;
  const std::string other = dir.path() + "/other";
  ASSERT_FALSE(base::WriteFileAtomic(other, "keep\n", 0644));
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  Audit a(path, fixedClock());
  EXPECT_TRUE(a.Command("c", "media", "", "ok", "").Is(base::ErrSymlink()));
  EXPECT_EQ(readAll(other), "keep\n");
  EXPECT_TRUE(ReadAudit(path).error().Is(base::ErrSymlink()));
}

// Five records, then the file as a test leaves it.
std::string fiveLines(const std::string& path) {
  Audit a(path, fixedClock());
  for (int i = 1; i <= 5; i++) {
    EXPECT_FALSE(a.Command("c" + std::to_string(i), "media", "{}", "ok", ""));
  }
  return readAll(path);
}

TEST(Audit, ABrokenChainIsFound) {
  struct {
    const char* what;
    std::function<std::string(std::vector<std::string_view>)> change;
    std::size_t brokenAt;
  } cases[] = {
      {"a middle line removed",
       [](std::vector<std::string_view> l) {
         l.erase(l.begin() + 2);
         std::string s;
         for (auto x : l) s += std::string(x) + "\n";
         return s;
       },
       3},
      {"a line edited",
       [](std::vector<std::string_view> l) {
         std::string s;
         for (std::size_t i = 0; i < l.size(); i++) {
           std::string x(l[i]);
           if (i == 1) x.replace(x.find("\"c2\""), 4, "\"c9\"");
           s += x + "\n";
         }
         return s;
       },
       3},
      {"the file truncated",
       [](std::vector<std::string_view> l) {
         std::string s;
         for (auto x : l) s += std::string(x) + "\n";
         return s.substr(0, s.size() - 20);
       },
       5},
      {"the first line removed",
       [](std::vector<std::string_view> l) {
         std::string s;
         for (std::size_t i = 1; i < l.size(); i++) s += std::string(l[i]) + "\n";
         return s;
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.path() + "/" + kAuditFile;
    std::string all = fiveLines(path);
    ASSERT_TRUE(ReadAudit(path)->holds);
    ASSERT_FALSE(base::WriteFileAtomic(path, c.change(base::Lines(all)), 0600));
    auto r = ReadAudit(path);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->holds);
    EXPECT_EQ(r->brokenAt, c.brokenAt) << r->why;
  }
}

TEST(Audit, RotationKeepsTheNewestLinesAndTheChain) {
  TempDir dir;
  const std::string path = dir.path() + "/" + kAuditFile;
  constexpr std::size_t kMax = 4096;
  Audit a(path, fixedClock(), kMax);
  const int n = 300;
  for (int i = 0; i < n; i++) {
    ASSERT_FALSE(a.Command("c" + std::to_string(i), "media", "{\"action\":\"mute\"}", "ok", ""));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_LE(static_cast<std::size_t>(st.st_size), kMax);
    auto r = ReadAudit(path);
    ASSERT_TRUE(r->holds) << "after record " << i << ": line " << r->brokenAt << ": " << r->why;
  }
  const std::string all = readAll(path);
  auto lines = base::Lines(all);
  auto head = base::ParseJson(lines[0]);
  ASSERT_EQ((*head)["event"], "rotated");
  // Every record is either kept or counted as dropped, and the newest one is last.
  EXPECT_EQ((*head)["dropped"].get<int>() + static_cast<int>(lines.size()) - 1, n);
  EXPECT_TRUE(base::Contains(lines.back(), "\"c299\""));
  auto r = ReadAudit(path);
  EXPECT_TRUE(base::Contains(r->lines[0], "older lines dropped")) << r->lines[0];
}

// A writer killed at random moments, 200 times: every line before the last whole one chains, and
// the next writer carries on with a chain that holds.
TEST(Audit, KillsDuringWritesLeaveWholeLines) {
  TempDir dir;
  const std::string path = dir.path() + "/" + kAuditFile;
  std::mt19937 rng(24);
  std::uniform_int_distribution<int> delay(0, 3000);
  for (int k = 0; k < 200; k++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Small limit: rotations happen under the kills too.
      Audit a(path, {}, 16 << 10);
      for (int i = 0;; i++) {
        (void)a.Command("k" + std::to_string(i), "media", std::string(300, 'a' + i % 26), "ok", "");
      }
    }
    ::usleep(static_cast<useconds_t>(delay(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto r = ReadAudit(path);
    ASSERT_TRUE(r.ok());
    if (!r->holds) {
      // Only a last line cut short by the kill, never one in the middle.
      EXPECT_EQ(r->brokenAt, r->records + 1) << "kill " << k << ": " << r->why;
    }
  }
  Audit a(path, fixedClock(), 16 << 10);
  ASSERT_FALSE(a.Command("after", "media", "{}", "ok", ""));
  auto r = ReadAudit(path);
  EXPECT_TRUE(r->holds) << r->brokenAt << ": " << r->why;
}

}  // namespace
}  // namespace orvel::remote
