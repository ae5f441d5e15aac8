// Discovery of repositories and the full scan: skip rules, depth, roots, limits, ordering, and
// that nothing under any .git folder changes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "repos/detail.h"
#include "repos/testutil.h"

namespace orvel::repos::detail {
namespace {

using testing::Git;
using testing::TempDir;
using testing::writeFile;

// A folder that passes the repository test, without anything else in it.
void fakeRepo(const std::string& path) { writeFile(path + "/.git/HEAD", "ref: refs/heads/main\n"); }

std::vector<std::string> rel(const std::vector<std::string>& found, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.substr(base.size()));
  return out;
}

base::Result<discovered> find(const std::vector<Root>& roots, std::int64_t limit = 0) {
  return discover(base::Context::Background(), roots, limit);
}

TEST(Discover, DepthAndOrder) {
  TempDir t;
  std::string p = t.path();
  fakeRepo(p + "/b/repo");
  fakeRepo(p + "/a/1/2/3/4/5");     // level 6
  fakeRepo(p + "/a/1/2/3/4/x/6/");  // level 7
  fakeRepo(p + "/a/0");
  fakeRepo(p + "/b/repo/inner");  // inside another repository's tree
  auto d = find({{p, 6}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(rel(d->found, p), (std::vector<std::string>{"/a/0", "/a/1/2/3/4/5", "/b/repo"}));

  // Depth 0: only the root itself is tested, and it counts as read.
  auto zero = find({{p, 0}});
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->found.empty());
  EXPECT_EQ(zero->visited, 1);
  auto self = find({{p + "/a/0", 0}});
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->found, std::vector<std::string>{p + "/a/0"});
}

TEST(Discover, SkipRules) {
  TempDir t;
  std::string p = t.path();
  for (const char* skip :
       {"Node_Modules", "deep/node_modules", ".hidden", "$trash", "AppData", "x/Program Files"}) {
    fakeRepo(p + "/" + skip + "/r");
  }
  fakeRepo(p + "/Music/r");
  fakeRepo(p + "/sub/Music/r");
  fakeRepo(p + "/linked-target/r");
  ASSERT_EQ(::symlink((p + "/linked-target").c_str(), (p + "/zlink").c_str()), 0);
  writeFile(p + "/worktree/.git", "gitdir: /elsewhere\n");  // a .git file is no repository
  fakeRepo(p + "/headlink");
  ::unlink((p + "/headlink/.git/HEAD").c_str());
  ASSERT_EQ(::symlink("/etc/hostname", (p + "/headlink/.git/HEAD").c_str()), 0);

  auto d = find({{p, 6}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(rel(d->found, p),
            (std::vector<std::string>{"/Music/r", "/linked-target/r", "/sub/Music/r"}));

  // Music is passed over only as a direct child of the home folder root.
  EXPECT_TRUE(macTopSkips(p + "/", p));
  EXPECT_FALSE(macTopSkips(p + "/sub", p));
  EXPECT_FALSE(macTopSkips(p, ""));
  std::string oldHome = base::Getenv("HOME");
  ::setenv("HOME", p.c_str(), 1);
  auto home = find({{p, 6}});
  ::setenv("HOME", oldHome.c_str(), 1);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(rel(home->found, p), (std::vector<std::string>{"/linked-target/r", "/sub/Music/r"}));
  EXPECT_TRUE(skipped(".git"));
  EXPECT_TRUE(skipped("NODE_MODULES"));
  EXPECT_FALSE(skipped("music"));
}

TEST(Discover, Roots) {
  TempDir t;
  std::string p = t.path();
  fakeRepo(p + "/outer/in/deep/r1");
  fakeRepo(p + "/outer/r0");
  fakeRepo(p + "/other/r2");
  // The inner root is walked once, as its own root with its own depth (too shallow here).
  auto d = find({{p + "/outer", 6}, {p + "/OUTER/in/", 1}, {p + "/other", 1}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(rel(d->found, p), (std::vector<std::string>{"/outer/r0", "/other/r2"}));
  auto deep = find({{p + "/outer/in", 6}, {p + "/outer", 6}});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(rel(deep->found, p), (std::vector<std::string>{"/outer/in/deep/r1", "/outer/r0"}));
  // Roots that differ only in a trailing separator are one.
  auto same = find({{p + "/outer/", 6}, {p + "/outer", 6}});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->found.size(), 2u);

  // Missing roots, files and empty paths are passed over; with none readable it fails.
  writeFile(p + "/file", "");
  auto none = find({{"", 6}, {p + "/missing", 6}, {p + "/file", 6}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "repos: none of the folders to search could be read");
  EXPECT_FALSE(find({}).ok());
  auto some = find({{p + "/missing", 6}, {p + "/other", 6}});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->found.size(), 1u);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = discover(ctx, {{p, 6}}, 0);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled()));
}

TEST(Discover, FolderLimit) {
  TempDir t;
  std::string p = t.path();
  fakeRepo(p + "/first");
  fakeRepo(p + "/second/r");
  auto one = find({{p + "/first", 6}, {p + "/second", 6}}, 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->found, std::vector<std::string>{p + "/first"});
  auto stop = find({{p, 6}}, 1);  // the root itself uses the only visit
  ASSERT_TRUE(stop.ok());
  EXPECT_TRUE(stop->found.empty());
  EXPECT_EQ(stop->visited, 2);
  auto all = find({{p, 6}}, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->found.size(), 2u);
}

class ScanTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Git git{tmp.path()};

  // A repository whose single commit has this time (0: no commit at all).
  void makeRepo(const std::string& path, std::int64_t when) {
    git.init(path);
    writeFile(path + "/file", path);
    if (when == 0) return;
    git.clock() = when - 60;
    git.commit(path, "commit of " + path);
  }

  std::vector<std::string> names(const std::vector<Repo>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Name);
    return out;
  }
};

TEST_F(ScanTest, NewestFirstAndTrimmed) {
  std::string home = tmp / "home";
  makeRepo(home + "/a-old", 1600000000);
  makeRepo(home + "/b-empty", 0);
  makeRepo(home + "/c-tie", 1700000000);
  makeRepo(home + "/d-tie", 1700000000);
  makeRepo(home + "/e-new", 1800000000);
  fakeRepo(home + "/f-broken");
  writeFile(home + "/f-broken/.git/HEAD", "not a head\n");
  Scanner s = NewScanner({{home, 3}});
  auto rs = s.Scan(base::Context::Background());
  ASSERT_TRUE(rs.ok()) << rs.error().message();
  EXPECT_EQ(names(*rs), (std::vector<std::string>{"e-new", "c-tie", "d-tie", "a-old", "b-empty"}));

  // Only the newest are summarised; nothing from beyond the cut takes a failing one's place.
  s.Limits.Repos = 3;
  rs = s.Scan(base::Context::Background());
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(names(*rs), (std::vector<std::string>{"e-new", "c-tie", "d-tie"}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = s.Scan(ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled()));

  Scanner empty = NewScanner({{tmp / "nothing-here", 6}});
  std::filesystem::create_directories(tmp / "nothing-here");
  auto none = empty.Scan(base::Context::Background());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A repository with a hostile file is named once while it stays so, and again once it comes
// back after a look without it; a folder that is simply broken is not named.
TEST_F(ScanTest, HostileRepositoriesAreNamedOnce) {
  std::string home = tmp / "home";
  makeRepo(home + "/good", 1700000000);
  makeRepo(home + "/bad", 1700000000);
  fakeRepo(home + "/broken");
  writeFile(home + "/broken/.git/HEAD", "not a head\n");
  std::string ref = home + "/bad/.git/refs/heads/main";
  std::string saved = testing::readFile(ref);
  ASSERT_EQ(::unlink(ref.c_str()), 0);
  ASSERT_EQ(::mkfifo(ref.c_str(), 0600), 0);
  std::vector<std::string> lines;
  Scanner s = NewScanner({{home, 3}});
  s.Log = base::Logger::ToFunction([&](std::string_view l) { lines.emplace_back(l.substr(20)); });
  const std::string line =
      "projects: left out " + home + "/bad: refs/heads/main: not a regular file\n";
  for (int i = 0; i < 2; i++) {
    auto rs = s.Scan(base::Context::Background());
    ASSERT_TRUE(rs.ok());
    EXPECT_EQ(names(*rs), std::vector<std::string>{"good"});
  }
  EXPECT_EQ(lines, std::vector<std::string>{line});
  ASSERT_EQ(::unlink(ref.c_str()), 0);
  writeFile(ref, saved);
  EXPECT_EQ(s.Scan(base::Context::Background())->size(), 2u);
  ASSERT_EQ(::unlink(ref.c_str()), 0);
  ASSERT_EQ(::mkfifo(ref.c_str(), 0600), 0);
  EXPECT_EQ(s.Scan(base::Context::Background())->size(), 1u);
  EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
}

TEST_F(ScanTest, ManyReposKeepTheNewest) {
  std::string home = tmp / "home";
  for (int i = 0; i < 25; i++) {
    makeRepo(home + "/r" + std::to_string(100 + i), 1600000000 + (i * 7919 % 25) * 1000);
  }
  Scanner s = NewScanner({{home, 2}});
  s.Limits.Repos = 20;
  auto rs = s.Scan(base::Context::Background());
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 20u);
  for (std::size_t i = 1; i < rs->size(); i++) {
    EXPECT_GT((*rs)[i - 1].LastCommitAt, (*rs)[i].LastCommitAt);
  }
  EXPECT_EQ(rs->back().LastCommitAt, formatTime(1600000000 + 5 * 1000));
}

// Every file under every .git folder: content digest, size and modification time.
std::map<std::string, std::string> fingerprint(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    if (path.find("/.git") == std::string::npos) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string content = S_ISREG(st.st_mode) ? testing::readFile(path) : "";
    out[path] = fmt::format("{} {} {} {}", st.st_mode, st.st_size, base::ModTimeNs(st),
                            base::HexEncode(base::SHA1(content)));
  }
  return out;
}

TEST_F(ScanTest, NothingUnderGitChanges) {
  std::string home = tmp / "home";
  std::string origin = tmp / "origin.git";
  git.run(tmp.path(), {"init", "-q", "--bare", "-b", "main", origin});
  std::string work = home + "/work";
  git.run(tmp.path(), {"clone", "-q", origin, work});
  for (int i = 0; i < 20; i++) writeFile(work + "/f" + std::to_string(i), std::to_string(i));
  git.commit(work, "one");
  git.run(work, {"push", "-q", "-u", "origin", "main"});
  writeFile(work + "/f1", "changed");
  writeFile(work + "/f2", std::to_string(2));  // racily clean: git would refresh the index
  writeFile(work + "/new", "n");
  std::string packed = home + "/packed";
  makeRepo(packed, 1650000000);
  git.run(packed, {"gc", "-q"});
  makeRepo(home + "/empty", 0);

  auto before = fingerprint(home);
  ASSERT_GT(before.size(), 30u);
  Scanner s = NewScanner({{home, 6}});
  auto rs = s.Scan(base::Context::Background());
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 3u);
  EXPECT_EQ((*rs)[0].Dirty, 2);
  EXPECT_EQ(fingerprint(home), before);
}

}  // namespace
}  // namespace orvel::repos::detail
