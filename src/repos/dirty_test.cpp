// The working-tree changes count against git status, and the ignore rules against check-ignore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "repos/detail.h"
#include "repos/testutil.h"

namespace orvel::repos::detail {
namespace {

using testing::age;
using testing::Git;
using testing::TempDir;
using testing::writeFile;

class DirtyTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Git git{tmp.path()};
  std::string dir = tmp / "r";
  Limits lim;

  void SetUp() override { git.init(dir); }

  std::optional<std::int64_t> count(const std::string& d) {
    auto r = repo::open(d);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return std::nullopt;
    (*r)->loadConfig();
    return countDirty(base::Context::Background(), d, d + "/.git", (*r)->ignoreCase(), lim);
  }
  std::optional<std::int64_t> count() { return count(dir); }

  // Ages every file under the working tree, so the index written next is newer than them.
  void ageTree(int seconds = 10) {
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.path().string().find("/.git") == std::string::npos) age(e.path().string(), seconds);
    }
  }
};

TEST_F(DirtyTest, CleanCheckoutOfManyFilesReadsNothing) {
  for (int i = 0; i < 3000; i++) {
    writeFile(dir + "/d" + std::to_string(i % 30) + "/f" + std::to_string(i), std::to_string(i));
  }
  ageTree();
  git.commit(dir, "many");
  // Files older than the index are clean by their details alone; with the test the wrong way
  // round all 3000 would be hashed and the figure lost to the read budget.
  EXPECT_EQ(count(), 0);
  lim.DirtyReads = 1;
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(git.worktreeChanges(dir), 0);
}

TEST_F(DirtyTest, RacilyCleanFilesAreHashed) {
  // Written in the same second as the index: suspect by time, hashed and found equal.
  writeFile(dir + "/a", "a\n");
  writeFile(dir + "/b/c", "c\n");
  git.run(dir, {"add", "-A"});
  EXPECT_EQ(count(), 0);
  // The same size and second but other content is found by the hash.
  writeFile(dir + "/a", "b\n");
  auto idxTime = std::filesystem::last_write_time(dir + "/.git/index");
  std::filesystem::last_write_time(dir + "/a", idxTime);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count(), git.worktreeChanges(dir));
  lim.DirtyReads = 1;
  EXPECT_FALSE(count());  // two suspect files, one read allowed
}

TEST_F(DirtyTest, ChangesMatchGitStatus) {
  writeFile(dir + "/keep", "k\n");
  writeFile(dir + "/gone", "g\n");
  writeFile(dir + "/mod", "m\n");
  writeFile(dir + "/logs/tracked.log", "t\n");
  git.commit(dir, "base");
  writeFile(dir + "/.gitignore", "logs/\n*.tmp\n!keep.tmp\n");
  ageTree();
  git.commit(dir, "ignore logs");
  ::unlink((dir + "/gone").c_str());
  writeFile(dir + "/mod", "changed\n");
  writeFile(dir + "/new/one", "1");
  writeFile(dir + "/new/deeper/two", "2");
  writeFile(dir + "/x.tmp", "ignored");
  writeFile(dir + "/keep.tmp", "re-included");
  writeFile(dir + "/logs/untracked.log", "beside a tracked file in an ignored folder");
  writeFile(dir + "/logs/tracked.log", "tracked, inside an ignored folder, still compared\n");
  writeFile(dir + "/build/out/x", "x");
  writeFile(dir + "/.gitignore", "logs/\n*.tmp\n!keep.tmp\nbuild/\n");
  // gone, mod, new/one, new/deeper/two, keep.tmp, logs/tracked.log, .gitignore
  EXPECT_EQ(count(), 7);
  EXPECT_EQ(count(), git.worktreeChanges(dir));
  git.run(dir, {"gc", "-q"});
  EXPECT_EQ(count(), 7);
}

TEST_F(DirtyTest, WindowsLineEndsOverPlainOnes) {
  // A checkout made with core.autocrlf (set in a global configuration, which is never read
  // here): the index records the plain-line-end blob and the size of the file on disk.
  writeFile(dir + "/t.txt", "one\r\ntwo\r\n");
  git.run(dir, {"-c", "core.autocrlf=true", "add", "-A"});
  git.run(dir, {"-c", "core.autocrlf=true", "commit", "-q", "-m", "crlf"});
  EXPECT_EQ(git.out(dir, {"cat-file", "-p", "HEAD:t.txt"}), "one\ntwo");
  age(dir + "/t.txt", 5);  // suspect by time, so the content is hashed
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(git.out(dir, {"-c", "core.autocrlf=true", "status", "--porcelain"}), "");
  // Rule: line ends are normalised without any configuration; git without core.autocrlf
  // lists the file as modified.
  EXPECT_EQ(git.worktreeChanges(dir), 1);
  writeFile(dir + "/t.txt", "one\r\nTWO\r\n");
  age(dir + "/t.txt", 5);
  EXPECT_EQ(count(), 1);
}

TEST_F(DirtyTest, SubmodulesAndNestedClones) {
  std::string sub = tmp / "subsrc";
  git.init(sub);
  writeFile(sub + "/s", "s\n");
  git.commit(sub, "sub");
  writeFile(dir + "/top", "t\n");
  git.commit(dir, "top");
  git.run(dir, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, "mods/sub"});
  git.commit(dir, "add submodule");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(git.worktreeChanges(dir), 0);
  // Rule: a submodule's folder is never entered, so its own changes are not ours (git lists
  // the submodule as modified).
  writeFile(dir + "/mods/sub/s", "changed\n");
  EXPECT_EQ(count(), 0);

  git.run(tmp.path(), {"clone", "-q", sub, dir + "/nested"});
  // Rule: a nested clone the index does not record is not counted (git lists "nested/").
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(git.worktreeChanges(dir), 2);
}

TEST_F(DirtyTest, ConflictCountsOnceAndItsFileAsUntracked) {
  writeFile(dir + "/c", "base\n");
  git.commit(dir, "base");
  git.run(dir, {"checkout", "-q", "-b", "side"});
  writeFile(dir + "/c", "side\n");
  git.commit(dir, "side");
  git.run(dir, {"checkout", "-q", "main"});
  writeFile(dir + "/c", "main\n");
  git.commit(dir, "main");
  git.runMayFail(dir, {"merge", "-q", "side"});
  EXPECT_EQ(git.worktreeChanges(dir), 1);
  // Rule: the conflict counts once, and the conflicted file on disk, being no tracked entry,
  // counts as untracked as well.
  EXPECT_EQ(count(), 2);
  ::unlink((dir + "/c").c_str());
  EXPECT_EQ(count(), 1);
}

TEST_F(DirtyTest, SkipWorktreeEntriesArePassedOver) {
  writeFile(dir + "/sparse", "s\n");
  writeFile(dir + "/other", "o\n");
  git.commit(dir, "base");
  git.run(dir, {"update-index", "--skip-worktree", "sparse"});
  writeFile(dir + "/sparse", "changed locally\n");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(git.worktreeChanges(dir), 0);
  ::unlink((dir + "/sparse").c_str());
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(git.worktreeChanges(dir), 0);
}

TEST_F(DirtyTest, IgnoreCase) {
  writeFile(dir + "/Readme.md", "r\n");
  ageTree();
  git.commit(dir, "base");
  git.run(dir, {"config", "core.ignorecase", "true"});
  std::filesystem::rename(dir + "/Readme.md", dir + "/README.md");
  writeFile(dir + "/.gitignore", "BUILD/\n");
  writeFile(dir + "/build/x", "x");
  // Rule: with core.ignorecase, README.md on disk is the entry Readme.md, as on the case-blind
  // disks of a Mac; git on this case-sensitive disk lists Readme.md as deleted besides.
  EXPECT_EQ(count(), 1);  // only .gitignore: build/ is ignored by BUILD/
  EXPECT_EQ(git.worktreeChanges(dir), 2);
  git.run(dir, {"config", "core.ignorecase", "false"});
  EXPECT_EQ(count(), 4);  // Readme.md deleted, README.md, .gitignore and build/x untracked
  EXPECT_EQ(count(), git.worktreeChanges(dir));
}

TEST_F(DirtyTest, LinksAndBigFiles) {
  writeFile(dir + "/target", "t\n");
  ASSERT_EQ(::symlink("target", (dir + "/link").c_str()), 0);
  writeFile(dir + "/big", std::string(2000, 'b'));
  ageTree();
  git.commit(dir, "base");
  EXPECT_EQ(count(), 0);
  // Same content, newer time: hashed and found equal, unless it is larger than ReadSize.
  age(dir + "/big", 1);
  EXPECT_EQ(count(), 0);
  lim.ReadSize = 1000;
  EXPECT_EQ(count(), 1);
  lim = Limits{};
  ::unlink((dir + "/link").c_str());
  ASSERT_EQ(::symlink("elsewhere", (dir + "/link").c_str()), 0);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count(), git.worktreeChanges(dir));
}

TEST_F(DirtyTest, BoundsGiveNoFigure) {
  for (int i = 0; i < 6; i++) writeFile(dir + "/f" + std::to_string(i), "x");
  EXPECT_EQ(count(), 6);  // no index yet: everything is untracked
  lim.DirtyEntries = 5;
  EXPECT_FALSE(count());  // the walk looks at six entries
  lim = Limits{};
  git.run(dir, {"add", "-A"});
  lim.DirtyEntries = 5;
  EXPECT_FALSE(count());  // six index entries

  // A broken or unlistable index or folder gives no figure either.
  lim = Limits{};
  std::string idx = testing::readFile(dir + "/.git/index");
  writeFile(dir + "/.git/index", idx.substr(0, idx.size() / 2));
  EXPECT_FALSE(count());
  writeFile(dir + "/.git/index", "DIRX" + idx.substr(4));
  EXPECT_FALSE(count());
  writeFile(dir + "/.git/index", idx);
  EXPECT_EQ(count(), 0);
  if (::geteuid() != 0) {
    writeFile(dir + "/locked/x", "x");
    ::chmod((dir + "/locked").c_str(), 0);
    EXPECT_FALSE(count());
    ::chmod((dir + "/locked").c_str(), 0755);
  }
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(countDirty(c, dir, dir + "/.git", false, lim));
}

TEST_F(DirtyTest, IndexVersions) {
  for (int i = 0; i < 20; i++)
    writeFile(dir + "/dir/sub" + std::to_string(i % 3) + "/file" + std::to_string(i), "x");
  ageTree();
  git.commit(dir, "base");
  writeFile(dir + "/dir/sub1/file1", "changed");
  for (const char* v : {"2", "3", "4"}) {
    git.run(dir, {"update-index", "--index-version", v});
    EXPECT_EQ(count(), 1) << "index version " << v;
  }
}

// Helper threads list folders and read file details ahead of the walk; whatever they find, the
// figure must be the one the walk alone gives, also where the tree no longer matches the index.
TEST_F(DirtyTest, HelpersGiveTheSameFigure) {
  auto name = [](int i) { return std::string(i < 10 ? "d0" : "d") + std::to_string(i); };
  for (int d = 0; d < 20; d++) {
    for (int f = 0; f < 20; f++)
      writeFile(dir + "/" + name(d) + "/f" + std::to_string(f), name(d) + "\n");
  }
  writeFile(dir + "/deep/a/b/c/f", "deep\n");
  writeFile(dir + "/.gitignore", "logs/\n*.tmp\n");
  writeFile(dir + "/logs/tracked.log", "t\n");
  git.run(dir, {"add", "-f", "logs/tracked.log"});
  ageTree();
  git.commit(dir, "base");

  writeFile(dir + "/d03/f1", "longer than before\n");  // 1
  writeFile(dir + "/d04/f2", "d40\n");                 // 1: same size, hashed
  age(dir + "/d04/f2", 5);
  ::unlink((dir + "/d05/f3").c_str());        // 1
  std::filesystem::remove_all(dir + "/d06");  // 20
  writeFile(dir + "/d07/new", "n");           // 1
  writeFile(dir + "/newdir/x", "x");          // 2
  writeFile(dir + "/newdir/y", "y");
  writeFile(dir + "/d08/x.tmp", "ignored");
  writeFile(dir + "/logs/tracked.log", "changed\n");  // 1
  writeFile(dir + "/logs/untracked.log", "u");
  git.init(dir + "/d10");  // 20: a nested repository now
  for (int i = 0; i < 300; i++) writeFile(dir + "/d10/junk" + std::to_string(i), "j");
  std::filesystem::rename(dir + "/d11", tmp / "outside");  // 21: a link to a folder
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (dir + "/d11").c_str()), 0);
  std::filesystem::remove_all(dir + "/d12");  // 21: a file where a folder was
  writeFile(dir + "/d12", "file");
  git.run(dir, {"update-index", "--skip-worktree", "d15/f0"});
  ::unlink((dir + "/d15/f0").c_str());
  std::filesystem::rename(dir + "/d16", dir + "/D16");  // 40, or none when folding

  for (bool fold : {false, true}) {
    git.run(dir, {"config", "core.ignorecase", fold ? "true" : "false"});
    lim = Limits{};
    const std::int64_t want = fold ? 89 : 129;
    for (int helpers : {0, 1, 3, 8}) {
      EXPECT_EQ(countDirty(base::Context::Background(), dir, dir + "/.git", fold, lim, helpers),
                want)
          << "fold " << fold << ", " << helpers << " helpers";
    }
    // The entry bound falls at the same place: find it alone, then with helpers.
    std::int64_t lo = 1, hi = 100000;
    while (lo < hi) {
      lim.DirtyEntries = (lo + hi) / 2;
      if (countDirty(base::Context::Background(), dir, dir + "/.git", fold, lim, 0)) {
        hi = lim.DirtyEntries;
      } else {
        lo = lim.DirtyEntries + 1;
      }
    }
    for (int helpers : {0, 4}) {
      lim.DirtyEntries = lo;
      EXPECT_EQ(countDirty(base::Context::Background(), dir, dir + "/.git", fold, lim, helpers),
                want);
      lim.DirtyEntries = lo - 1;
      EXPECT_FALSE(countDirty(base::Context::Background(), dir, dir + "/.git", fold, lim, helpers));
    }
  }
  auto [c, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(countDirty(c, dir, dir + "/.git", false, Limits{}, 4));
  // Cancelled while the helpers run: the figure or none, and every thread joined on return.
  for (int i = 0; i < 10; i++) {
    auto pair = base::WithCancel(base::Context::Background());
    base::Context ctx = pair.first;
    std::optional<std::int64_t> got;
    std::thread t([&] { got = countDirty(ctx, dir, dir + "/.git", false, Limits{}, 4); });
    pair.second();
    t.join();
    EXPECT_TRUE(!got || *got == 129);
  }
}

// Rule: entries are taken in ascending name order, so with folding the first of two names that
// differ only in case is the tracked file and the other is untracked, whatever order the disk
// lists them in. (Git on this case-sensitive disk counts neither.)
TEST_F(DirtyTest, FoldingTakesTheFirstNameInOrder) {
  for (int i = 0; i < 20; i++) writeFile(dir + "/F" + std::to_string(i), "tracked\n");
  ageTree();
  git.commit(dir, "base");
  git.run(dir, {"config", "core.ignorecase", "true"});
  for (int i = 0; i < 20; i++)
    writeFile(dir + "/f" + std::to_string(i), "not the tracked content\n");
  for (int helpers : {0, 2}) {
    EXPECT_EQ(countDirty(base::Context::Background(), dir, dir + "/.git", true, lim, helpers), 20);
  }
}

// Ignore decisions against git check-ignore --no-index over a tree of real files and folders.
TEST(Ignore, MatchesCheckIgnore) {
  TempDir tmp;
  Git git(tmp.path());
  std::string dir = tmp / "r";
  git.init(dir);
  const std::string rules =
      "# comment\n"
      "\\#hash\n"
      "*.o\n"
      "!keep.o\n"
      "/rooted\n"
      "docs/*.md\n"
      "build/\n"
      "**/deep/x\n"
      "a/**/z\n"
      "trail/**\n"
      "sp\\ \n"
      "tsp   \n"
      "q?.c\n"
      "[abc]r.txt\n"
      "[!x-z]n.txt\n"
      "[[:digit:]]d\n"
      "*~\r\n"
      "**/only-dir/\n";
  writeFile(dir + "/.gitignore", rules);
  const std::vector<std::pair<std::string, bool>> paths = {
      {"#hash", false},     {"x.o", false},        {"keep.o", false},    {"sub/y.o", false},
      {"rooted", false},    {"sub/rooted", false}, {"docs/a.md", false}, {"docs/s/b.md", false},
      {"build", true},      {"s/build", true},     {"build.txt", false}, {"p/deep/x", false},
      {"deep/x", false},    {"a/z", false},        {"a/b/c/z", false},   {"trail/f", false},
      {"trail", true},      {"sp ", false},        {"tsp", false},       {"qa.c", false},
      {"qab.c", false},     {"ar.txt", false},     {"dr.txt", false},    {"an.txt", false},
      {"yn.txt", false},    {"5d", false},         {"f~", false},        {"only-dir", true},
      {"x/only-dir", true}, {"only-dir2", false},  {"plain", false},
  };
  std::string input;
  for (const auto& [p, isDir] : paths) {
    if (isDir) {
      std::filesystem::create_directories(dir + "/" + p);
    } else {
      writeFile(dir + "/" + p, "");
    }
    input += p + "\n";
  }
  writeFile(tmp / "paths", input);
  // check-ignore prints each ignored path; it exits 1 when none is.
  base::ProcessOptions o;
  o.argv = {"sh", "-c", "cd \"$0\" && git check-ignore --no-index --stdin < \"$1\"; true", dir,
            tmp / "paths"};
  o.extraEnv = {"HOME=" + tmp.path(), "GIT_CONFIG_NOSYSTEM=1"};
  auto r = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r.err.ok()) << r.output;
  std::set<std::string> gitIgnored;
  for (auto l : base::Lines(r.output)) gitIgnored.insert(std::string(l));
  EXPECT_GT(gitIgnored.size(), 10u);

  ignoreRules ours = ignoreRules().with(dir + "/.gitignore", {});
  for (const auto& [p, isDir] : paths) {
    std::vector<std::string> comps;
    for (auto c : base::Split(p, "/")) comps.emplace_back(c);
    EXPECT_EQ(ours.ignored(comps, isDir), gitIgnored.count(p) > 0) << p;
  }
}

TEST(Ignore, NestedFileBaseAndFold) {
  auto pats = parseIgnore("/top\nmid/leaf\nany\n", {"sub"}, false);
  ignoreRules rules = ignoreRules().withPatterns(pats);
  EXPECT_TRUE(rules.ignored({"sub", "top"}, false));
  EXPECT_FALSE(rules.ignored({"top"}, false));
  EXPECT_FALSE(rules.ignored({"sub", "x", "top"}, false));
  EXPECT_TRUE(rules.ignored({"sub", "mid", "leaf"}, false));
  EXPECT_FALSE(rules.ignored({"mid", "leaf"}, false));
  EXPECT_TRUE(rules.ignored({"sub", "x", "any"}, false));

  ignoreRules folded = ignoreRules(true).withPatterns(parseIgnore("BUILD/\n", {"Sub"}, true));
  EXPECT_TRUE(folded.ignored({"SUB", "build"}, true));
  EXPECT_FALSE(folded.ignored({"SUB", "build"}, false));
  // Extending never changes the rules already handed out.
  ignoreRules base;
  ignoreRules more = base.withPatterns(parseIgnore("x\n", {}, false));
  EXPECT_FALSE(base.ignored({"x"}, false));
  EXPECT_TRUE(more.ignored({"x"}, false));
}

}  // namespace
}  // namespace orvel::repos::detail
