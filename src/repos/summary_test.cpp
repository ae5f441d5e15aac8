// Repository summaries against git's own figures: HEAD, times, unpushed counts, remotes, Claude.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "repos/detail.h"
#include "repos/testutil.h"

namespace orvel::repos::detail {
namespace {

using testing::Git;
using testing::TempDir;
using testing::writeFile;

class SummaryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Git git{tmp.path()};
  std::string origin = tmp / "origin.git";
  std::string work = tmp / "work";
  std::string other = tmp / "other";
  base::Context ctx = base::Context::Background();
  Limits lim;

  // origin (bare) with two commits, cloned into work and other.
  void SetUp() override {
    git.run(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin});
    git.run(tmp.path(), {"clone", "-q", origin, work});
    writeFile(work + "/f", "1\n");
    git.commit(work, "one");
    writeFile(work + "/f", "2\n");
    git.commit(work, "two");
    git.run(work, {"push", "-q", "origin", "main"});
    git.run(work, {"branch", "-q", "--set-upstream-to=origin/main"});
    git.run(tmp.path(), {"clone", "-q", origin, other});
  }

  void change(const std::string& dir, const std::string& msg) {
    writeFile(dir + "/" + msg, msg + "\n");
    git.commit(dir, msg);
  }

  Repo summary(const std::string& dir) {
    auto r = readRepo(ctx, dir, lim);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Repo{};
  }

  // git rev-list --count with these revision arguments.
  std::int64_t gitCount(const std::string& dir, const std::string& revs) {
    std::vector<std::string> args = {"rev-list", "--count"};
    for (auto f : base::Fields(revs)) args.emplace_back(f);
    std::string n = git.out(dir, args);
    return n.empty() ? -1 : std::stoll(n);
  }
};

TEST_F(SummaryTest, HeadFiguresMatchGit) {
  Repo r = summary(work);
  EXPECT_EQ(r.Path, work);
  EXPECT_EQ(r.Name, "work");
  EXPECT_EQ(r.Branch, git.out(work, {"rev-parse", "--abbrev-ref", "HEAD"}));
  EXPECT_EQ(r.HeadSHA, git.out(work, {"rev-parse", "HEAD"}));
  EXPECT_EQ(r.LastCommitAt, formatTime(std::stoll(git.out(work, {"log", "-1", "--format=%ct"}))));
  EXPECT_EQ(r.LastCommitMessage, git.out(work, {"log", "-1", "--format=%s"}));
  EXPECT_TRUE(r.HasRemote);
  EXPECT_EQ(r.GitHub, "");
  EXPECT_EQ(r.Unpushed, 0);
  EXPECT_EQ(r.Dirty, 0);
  EXPECT_EQ(r.ClaudeBranches, 0);
  EXPECT_FALSE(r.ClaudeMade);

  // Packed objects read the same.
  git.run(work, {"gc", "-q"});
  Repo packed = summary(work);
  EXPECT_EQ(packed, r);
}

TEST_F(SummaryTest, UnpushedAgainstUpstream) {
  // Ahead by two.
  change(work, "a1");
  change(work, "a2");
  EXPECT_EQ(summary(work).Unpushed, gitCount(work, "@{u}..HEAD"));
  EXPECT_EQ(summary(work).Unpushed, 2);

  // Behind by three and ahead by none.
  for (const char* m : {"b1", "b2", "b3"}) change(other, m);
  git.run(other, {"push", "-q", "origin", "main"});
  git.run(work, {"reset", "-q", "--hard", "origin/main"});
  git.run(work, {"fetch", "-q"});
  EXPECT_EQ(gitCount(work, "HEAD..@{u}"), 3);
  EXPECT_EQ(summary(work).Unpushed, 0);

  // Diverged: only HEAD's side counts.
  change(work, "d1");
  EXPECT_EQ(summary(work).Unpushed, gitCount(work, "@{u}..HEAD"));
  EXPECT_EQ(summary(work).Unpushed, 1);

  // A merge whose second parent came from the upstream counts only HEAD's own commits.
  git.run(work, {"merge", "-q", "--no-edit", "--no-ff", "origin/main"});
  EXPECT_EQ(summary(work).Unpushed, gitCount(work, "@{u}..HEAD"));
  EXPECT_EQ(summary(work).Unpushed, 2);  // d1 and the merge

  // Too many commits to load: no figure.
  lim.Commits = 2;
  EXPECT_FALSE(summary(work).Unpushed);
  lim.Commits = 0;
  EXPECT_EQ(summary(work).Unpushed, 2);

  git.run(work, {"gc", "-q"});
  EXPECT_EQ(summary(work).Unpushed, 2);
}

TEST_F(SummaryTest, UnpushedWithoutUsableUpstream) {
  // A second remote with its own tracking branch, older than HEAD.
  git.run(work, {"remote", "add", "up", origin});
  git.run(work, {"fetch", "-q", "up"});
  change(work, "x1");
  // The configured upstream's tracking reference is missing: all remote-tracking refs count.
  git.run(work, {"update-ref", "-d", "refs/remotes/origin/main"});
  change(work, "x2");
  EXPECT_EQ(summary(work).Unpushed, gitCount(work, "HEAD --not --remotes"));
  EXPECT_EQ(summary(work).Unpushed, 2);

  // A detached HEAD compares against every remote-tracking branch too.
  git.run(work, {"checkout", "-q", "--detach"});
  change(work, "x3");
  Repo d = summary(work);
  EXPECT_EQ(d.Branch, "");
  EXPECT_EQ(d.Unpushed, gitCount(work, "HEAD --not --remotes"));

  // Nothing fetched at all: the whole history counts.
  git.run(work, {"update-ref", "-d", "refs/remotes/up/main"});
  EXPECT_EQ(summary(work).Unpushed, gitCount(work, "HEAD"));
}

TEST_F(SummaryTest, ShallowCloneStopsAtBoundary) {
  for (const char* m : {"s1", "s2", "s3", "s4"}) change(work, m);
  git.run(work, {"push", "-q", "origin", "main"});
  std::string shallow = tmp / "shallow";
  git.run(tmp.path(), {"clone", "-q", "--depth", "2", "file://" + origin, shallow});
  change(shallow, "local");
  EXPECT_EQ(summary(shallow).Unpushed, 1);
  // Without tips the walk ends at the shallow boundary, as git's own count does.
  for (auto& ref : {"refs/remotes/origin/main", "refs/remotes/origin/HEAD"}) {
    git.run(shallow, {"update-ref", "--no-deref", "-d", ref});
  }
  EXPECT_EQ(summary(shallow).Unpushed, gitCount(shallow, "HEAD"));
  EXPECT_EQ(summary(shallow).Unpushed, 3);
}

TEST_F(SummaryTest, NoCommitsYet) {
  std::string fresh = tmp / "fresh";
  git.init(fresh);
  git.run(fresh, {"remote", "add", "origin", "https://github.com/o/fresh.git"});
  writeFile(fresh + "/a", "a");
  writeFile(fresh + "/d/b", "b");
  Repo r = summary(fresh);
  EXPECT_EQ(r.Branch, "main");
  EXPECT_EQ(r.HeadSHA, "");
  EXPECT_FALSE(r.LastCommitMessage);
  EXPECT_EQ(r.LastCommitAt, "");
  EXPECT_TRUE(r.HasRemote);
  EXPECT_EQ(r.GitHub, "o/fresh");
  EXPECT_FALSE(r.Unpushed);
  EXPECT_EQ(r.Dirty, git.worktreeChanges(fresh));
  EXPECT_EQ(r.Dirty, 2);
  EXPECT_EQ(r.ClaudeBranches, 0);
  EXPECT_FALSE(r.ClaudeMade);
  auto j = base::OrderedJson(r);
  EXPECT_EQ(base::DumpJson(j),
            "{\"path\":\"" + fresh +
                "\",\"name\":\"fresh\",\"branch\":\"main\",\"has_remote\":true,"
                "\"github\":\"o/fresh\",\"dirty\":2,\"claude_branches\":0,\"claude_made\":false}");
}

TEST_F(SummaryTest, EmptyFirstLineStillReported) {
  writeFile(work + "/e", "e");
  git.run(work, {"add", "-A"});
  git.run(work, {"commit", "-q", "--allow-empty-message", "-m", ""});
  Repo r = summary(work);
  ASSERT_TRUE(r.LastCommitMessage);
  EXPECT_EQ(*r.LastCommitMessage, "");
  EXPECT_NE(base::DumpJson(base::OrderedJson(r)).find("\"last_commit_message\":\"\""),
            std::string::npos);
}

TEST_F(SummaryTest, GithubRemoteChoice) {
  git.run(work, {"remote", "set-url", "origin", "https://gitlab.com/o/r.git"});
  git.run(work, {"remote", "add", "upstream", "git@github.com:up/r.git"});
  EXPECT_EQ(summary(work).GitHub, "up/r");
  git.run(work, {"remote", "add", "mine", "https://github.com/me/r"});
  git.run(work, {"config", "branch.main.remote", "mine"});
  EXPECT_EQ(summary(work).GitHub, "me/r");
  git.run(work, {"remote", "set-url", "origin", "git@github.com:o/r.git"});
  EXPECT_EQ(summary(work).GitHub, "me/r");  // the branch's own remote wins over origin
}

TEST_F(SummaryTest, UnreadableConfigFallsBackToRemoteRefs) {
  // Over 1 MiB: no configuration, so the remote test uses remote-tracking references.
  std::string cfg = testing::readFile(work + "/.git/config");
  writeFile(work + "/.git/config", cfg + "# " + std::string(1 << 20, 'x') + "\n");
  Repo r = summary(work);
  EXPECT_TRUE(r.HasRemote);
  EXPECT_EQ(r.GitHub, "");
  EXPECT_EQ(r.Unpushed, 0);  // against all remote-tracking branches
}

// Each hostile file beside a copy of work: the repository is left out (or, for its configuration,
// reported as without one), with the file named; nothing blocks on a pipe.
TEST_F(SummaryTest, HostileFilesAreNamed) {
  const std::string head = git.out(work, {"rev-parse", "HEAD"});
  const std::string loose = "objects/" + head.substr(0, 2) + "/" + head.substr(2);
  const std::string config = testing::readFile(work + "/.git/config");
  auto fifo = [](const std::string& p) {
    std::filesystem::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
  };
  struct {
    const char* what;
    std::function<void(const std::string& git)> make;
    std::string named;  // start of the error
    bool reported;
  } cases[] = {
      {"config fifo", [&](auto g) { fifo(g + "/config"); }, "config: not a regular file", true},
      {"config 2 MiB",
       [&](auto g) { writeFile(g + "/config", config + "#" + std::string(2 << 20, 'x')); },
       "config: larger than 1048576 bytes", true},
      {"packed-refs fifo", [&](auto g) { fifo(g + "/packed-refs"); },
       "packed-refs: not a regular file", false},
      {"loose ref fifo", [&](auto g) { fifo(g + "/refs/heads/main"); },
       "refs/heads/main: not a regular file", false},
      {"loose ref link",
       [&](auto g) {
         std::filesystem::rename(g + "/refs/heads/main", g + "/main-ref");
         std::filesystem::create_symlink(g + "/main-ref", g + "/refs/heads/main");
       },
       "refs/heads/main: not a regular file", false},
      {"loose object fifo", [&](auto g) { fifo(g + "/" + loose); }, loose + ": not a regular file",
       false},
      {"alternates fifo",
       [&](auto g) {
         std::filesystem::create_directories(g + "/objects/info");
         fifo(g + "/objects/info/alternates");
       },
       "objects/info/alternates: not a regular file", false},
      {"pack index fifo",
       [&](auto g) {
         git.run(g.substr(0, g.size() - 5), {"repack", "-q", "-a", "-d"});
         for (const auto& e : std::filesystem::directory_iterator(g + "/objects/pack")) {
           if (e.path().extension() == ".idx") fifo(e.path().string());
         }
       },
       "objects/pack/pack-", false},
      {"packed-refs without line ends",
       [&](auto g) { writeFile(g + "/packed-refs", std::string(1 << 20, 'x')); },
       "packed-refs: a line longer than 4096 bytes", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string copy = tmp / ("hostile" + std::to_string(n++));
    std::filesystem::copy(work, copy, std::filesystem::copy_options::recursive);
    c.make(copy + "/.git");
    base::Error named;
    auto r = readRepo(ctx, copy, lim, &named);
    base::Error got = r.ok() ? named : r.error();
    EXPECT_EQ(r.ok(), c.reported) << c.what;
    EXPECT_TRUE(got.Is(errHostile())) << c.what << ": " << got.message();
    EXPECT_EQ(got.message().substr(0, c.named.size()), c.named) << c.what;
    if (r.ok()) {
      EXPECT_EQ(r->HeadSHA, head) << c.what;
    }
  }
}

// A packed-refs of many tags is streamed: the branch figures are those git gives.
TEST_F(SummaryTest, ManyPackedTags) {
  Repo before = summary(work);
  git.run(work, {"pack-refs", "--all"});
  std::string packed = testing::readFile(work + "/.git/packed-refs");
  const std::string head = git.out(work, {"rev-parse", "HEAD"});
  std::string tags;
  for (int i = 0; i < 50000; i++) tags += fmt::format("{} refs/tags/v{:06}\n^{}\n", head, i, head);
  writeFile(work + "/.git/packed-refs", packed + tags);
  EXPECT_EQ(summary(work), before);
}

TEST_F(SummaryTest, ClaudeBranchesAndCommits) {
  git.run(work, {"branch", "claude/one"});
  git.run(work, {"push", "-q", "origin", "claude/one"});
  git.run(work, {"branch", "claude/two"});
  git.run(work, {"push", "-q", "origin", "claude/two"});
  git.run(work, {"branch", "-D", "claude/two"});
  git.run(work, {"fetch", "-q"});
  Repo r = summary(work);
  EXPECT_EQ(r.ClaudeBranches, 2);
  EXPECT_TRUE(r.ClaudeMade);

  // Without such branches: the third-newest first-parent commit carries the trailer.
  change(other, "plain0");
  writeFile(other + "/c", "c");
  git.run(other, {"add", "-A"});
  git.run(other,
          {"commit", "-q", "-m", "with help\n\nco-authored-by: CLAUDE <noreply@anthropic.com>"});
  change(other, "plain1");
  change(other, "plain2");
  lim.RecentCommits = 3;
  EXPECT_TRUE(summary(other).ClaudeMade);
  lim.RecentCommits = 2;
  EXPECT_FALSE(summary(other).ClaudeMade);

  // A commit reachable only through a second parent is not searched.
  std::string side = tmp / "side";
  git.init(side);
  change(side, "base");
  git.run(side, {"checkout", "-q", "-b", "topic"});
  writeFile(side + "/t", "t");
  git.run(side, {"add", "-A"});
  git.run(side, {"commit", "-q", "-m", "t\n\nCo-authored-by: Claude <x>"});
  git.run(side, {"checkout", "-q", "main"});
  change(side, "main2");
  git.run(side, {"merge", "-q", "--no-edit", "--no-ff", "topic"});
  git.run(side, {"branch", "-D", "topic"});
  lim.RecentCommits = 100;
  EXPECT_FALSE(summary(side).ClaudeMade);
}

TEST(BranchName, Forms) {
  repo r;
  r.remotes = {"origin", "origin/sub"};
  EXPECT_EQ(r.branchName("refs/heads/claude/x"), "claude/x");
  EXPECT_EQ(r.branchName("refs/remotes/origin/claude/x"), "claude/x");
  EXPECT_EQ(r.branchName("refs/remotes/origin/sub/claude/y"), "claude/y");  // longest remote
  EXPECT_EQ(r.branchName("refs/remotes/gone/claude/z"), "claude/z");
  EXPECT_EQ(r.branchName("refs/remotes/lonely"), std::nullopt);
  EXPECT_EQ(r.branchName("refs/remotes/origin/HEAD"), std::nullopt);
  EXPECT_EQ(r.branchName("refs/tags/claude/v1"), std::nullopt);
  EXPECT_EQ(r.branchName("HEAD"), std::nullopt);
}

}  // namespace
}  // namespace orvel::repos::detail
