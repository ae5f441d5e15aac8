// Opening repositories built by git: HEAD forms, references, configuration, shallow boundary.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "repos/detail.h"
#include "repos/testutil.h"

namespace orvel::repos::detail {
namespace {

using testing::Git;
using testing::TempDir;
using testing::writeFile;

// Members are built in declaration order, and git and dir both take their paths from tmp, so tmp
// must stay first.
class RepoTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Git git{tmp.path()};
  std::string dir = tmp / "r";

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // On failure it returns null, so callers check the pointer before using it.
  std::unique_ptr<repo> mustOpen(const std::string& d) {
    auto r = repo::open(d);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(*r) : nullptr;
  }
};

TEST_F(RepoTest, HeadForms) {
  git.init(dir);
  writeFile(dir + "/a", "a\n");
  std::string id = git.commit(dir, "first");

  auto r = mustOpen(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->branch, "main");
  EXPECT_EQ(hexOf(r->head), id);

  // zero says whether head stays unresolved. The branch name comes from the text of HEAD alone, so
  // it is set even where the reference does not exist.
  struct {
    const char* head;
    std::string branch;
    bool zero;
  } cases[] = {
      {"ref:refs/heads/main", "main", false},
      {"ref: refs/heads/main\n\n\n", "main", false},
      {"ref: refs/heads/feature/x\n", "feature/x", true},  // no such branch yet
      {"ref: refs/remotes/none\n", "", true},
  };
  for (const auto& c : cases) {
    // Only HEAD is replaced; the commit and refs/heads/main from above remain, which is why the
    // first two cases still resolve.
    writeFile(dir + "/.git/HEAD", c.head);
    auto o = mustOpen(dir);
    ASSERT_TRUE(o) << c.head;
    EXPECT_EQ(o->branch, c.branch) << c.head;
    EXPECT_EQ(isZero(o->head), c.zero) << c.head;
  }

  // A bare id in HEAD means detached: no branch, and the upper-case digits give the same commit.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  writeFile(dir + "/.git/HEAD", upper + "\n");
  auto det = mustOpen(dir);
  ASSERT_TRUE(det);
  EXPECT_EQ(det->branch, "");
  EXPECT_EQ(hexOf(det->head), id);

  // Well formed as a reference, but the target lacks the "refs/" prefix, so it fails with its own
  // message.
  writeFile(dir + "/.git/HEAD", "ref: HEAD\n");
  auto outside = repo::open(dir);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "HEAD points outside refs/");
  writeFile(dir + "/.git/HEAD", "garbage\n");
  auto neither = repo::open(dir);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message(), "HEAD is neither a ref nor a commit id");

  // A HEAD of exactly 4096 bytes is read; one byte more is refused.
  std::string ref = "ref: refs/heads/main";
  // The reference is 20 characters, so 4076 newlines fill the file to 4096 bytes. Trimming removes
  // them, so the two files differ only in size.
  writeFile(dir + "/.git/HEAD", ref + std::string(4096 - ref.size(), '\n'));
  EXPECT_TRUE(repo::open(dir).ok());
  writeFile(dir + "/.git/HEAD", ref + std::string(4097 - ref.size(), '\n'));
  auto big = repo::open(dir);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "HEAD: larger than 4096 bytes");

  // HEAD as a symbolic link, and a .git that is a file, are not opened.
  writeFile(dir + "/real-head", "ref: refs/heads/main\n");
  ::unlink((dir + "/.git/HEAD").c_str());
  // The link leads to a valid HEAD text, so the refusal can only come from the link.
  ASSERT_EQ(::symlink((dir + "/real-head").c_str(), (dir + "/.git/HEAD").c_str()), 0);
  auto linked = repo::open(dir);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "HEAD: not a regular file");
  // The form Git uses for linked working trees. With .git a file, .git/HEAD cannot be read and
  // opening fails.
  writeFile(tmp / "wt/.git", "gitdir: " + dir + "/.git\n");
  EXPECT_FALSE(repo::open(tmp / "wt").ok());
}

TEST_F(RepoTest, SymbolicChainsStopAfterFive) {
  git.init(dir);
  std::string id = git.commit(dir, "first");
  // HEAD -> s1 -> s2 -> s3 -> s4 -> main: the fifth lookup finds the id.
  for (int i = 1; i <= 4; i++) {
    // s4 points to main and the others point to the next in line.
    std::string next = i == 4 ? "refs/heads/main" : "refs/heads/s" + std::to_string(i + 1);
    writeFile(dir + "/.git/refs/heads/s" + std::to_string(i), "ref: " + next + "\n");
  }
  // HEAD's own text is read directly and uses up no lookup; the five are s1, s2, s3, s4 and main.
  writeFile(dir + "/.git/HEAD", "ref: refs/heads/s1\n");
  auto r = mustOpen(dir);
  ASSERT_TRUE(r);
  EXPECT_EQ(hexOf(r->head), id);
  // Puts one more alias in front, so main would need a sixth lookup.
  writeFile(dir + "/.git/refs/heads/s0", "ref: refs/heads/s1\n");
  writeFile(dir + "/.git/HEAD", "ref: refs/heads/s0\n");
  auto longer = mustOpen(dir);
  ASSERT_TRUE(longer);
  // Running out of lookups is not an error: the repository opens with the branch named and no head
  // commit.
  EXPECT_TRUE(isZero(longer->head));
  EXPECT_EQ(longer->branch, "s0");
}

TEST_F(RepoTest, RefsLooseAndPacked) {
  git.init(dir);
  std::string a = git.commit(dir, "a");
  git.run(dir, {"tag", "v1"});
  git.run(dir, {"branch", "packed-one"});
  git.run(dir, {"pack-refs", "--all"});
  std::string b = git.commit(dir, "b");  // main is now loose over its packed copy
  git.run(dir, {"update-ref", "refs/remotes/origin/main", a});
  git.run(dir, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});

  auto r = mustOpen(dir);
  ASSERT_TRUE(r);
  r->loadRefs();
  // Tags are not kept (no figure uses them) but still resolve.
  std::map<std::string, std::string> want = {{"refs/heads/main", b},
                                             {"refs/heads/packed-one", a},
                                             {"refs/remotes/origin/main", a}};
  EXPECT_EQ(r->refs, want);
  ASSERT_TRUE(r->resolve("refs/tags/v1"));
  EXPECT_EQ(hexOf(*r->resolve("refs/tags/v1")), a);
  EXPECT_EQ(r->remoteRefs(), std::vector<std::string>{"refs/remotes/origin/main"});

  // A detached HEAD is listed under its own name.
  git.run(dir, {"checkout", "-q", "--detach", a});
  auto d = mustOpen(dir);
  ASSERT_TRUE(d);
  d->loadRefs();
  EXPECT_EQ(d->refs.at("HEAD"), a);
}

TEST_F(RepoTest, ConfigAndRemotes) {
  git.init(dir);
  git.commit(dir, "a");
  // The configuration git wrote is kept and each case is appended to it, so the repository still
  // opens.
  std::string cfg = testing::readFile(dir + "/.git/config");
  writeFile(dir + "/.git/config", cfg +
                                      "[remote \"origin\"]\n\tfetch = x\n"
                                      "[remote \"b\"]\n\turl =\n"
                                      "[remote \"origin\"]\n\turl = git@github.com:o/r.git\n"
                                      "[remote \"a\"]\n\turl = /x\n"
                                      "[core]\n\tignorecase = Yes\n");
  auto r = mustOpen(dir);
  ASSERT_TRUE(r);
  r->loadConfig();
  // b is dropped for its empty url. origin counts once, through the url in its second section, and
  // the names come out sorted rather than in file order.
  EXPECT_EQ(r->remotes, (std::vector<std::string>{"a", "origin"}));
  EXPECT_EQ(r->option("REMOTE", "origin", "URL"), "git@github.com:o/r.git");
  // The section and key match in any case, but the subsection does not, and a miss gives an empty
  // string.
  EXPECT_EQ(r->option("remote", "ORIGIN", "url"), "");
  EXPECT_EQ(r->option("nosuch", "", "x"), "");
  EXPECT_TRUE(r->ignoreCase());

  // "y" is not among the accepted words, so it counts as false just like the plain negatives.
  for (const char* v : {"y", "no", "0", "false"}) {
    writeFile(dir + "/.git/config", cfg + "[core]\n\tignorecase = " + v + "\n");
    auto o = mustOpen(dir);
    ASSERT_TRUE(o);
    o->loadConfig();
    EXPECT_FALSE(o->ignoreCase()) << v;
  }
  // No equals sign at all, which counts as true.
  writeFile(dir + "/.git/config", cfg + "[core]\n\tignorecase\n");
  auto bare = mustOpen(dir);
  ASSERT_TRUE(bare);
  bare->loadConfig();
  EXPECT_TRUE(bare->ignoreCase());

  // A configuration over 1 MiB is no configuration.
  writeFile(dir + "/.git/config",
            cfg + "[remote \"o\"]\n\turl = x\n# " + std::string(1 << 20, 'x') + "\n");
  // The padding alone is 1 MiB, so the file is over the limit. The valid remote ahead of it is
  // lost too: an oversized file is not read in part.
  auto large = mustOpen(dir);
  ASSERT_TRUE(large);
  large->loadConfig();
  EXPECT_FALSE(large->cfg);
  EXPECT_TRUE(large->remotes.empty());
}

// A format this reader does not know is refused; one it does opens.
TEST_F(RepoTest, RepositoryFormat) {
  git.init(dir);
  git.commit(dir, "a");
  std::string cfg = testing::readFile(dir + "/.git/config");
  struct {
    const char* extra;
    const char* err;  // empty: opens
  } cases[] = {
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tpartialclone = origin\n", ""},
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\trefstorage = reftable\n",
       "unsupported extension name extensions.refstorage"},
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n",
       "unsupported object format \"sha256\""},
      {"[core]\n\trepositoryformatversion = 2\n", "unsupported repository version 2"},
      {"[broken\n", ""},  // a configuration that does not decode is none, as a missing one
  };
  for (const auto& c : cases) {
    writeFile(dir + "/.git/config", cfg + c.extra);
    auto r = repo::open(dir);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err) << c.extra;
  }
}

TEST_F(RepoTest, NoUserOrSystemConfigurationIsRead) {
  git.init(dir);
  git.commit(dir, "a");
  // A broken global configuration would make the library refuse every repository.
  writeFile(tmp / "home/.gitconfig", "[broken\n");
  // The XDG place for the same settings, broken as well, so reading either file would show.
  writeFile(tmp / "home/.config/git/config", "[broken\n");
  std::string old = base::Getenv("HOME");
  std::string oldXdg = base::Getenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "home/.config").c_str(), 1);
  // The result is checked only after the environment is restored, so a failure cannot leave the
  // broken home folder set for later tests.
  auto r = repo::open(dir);
  ::setenv("HOME", old.c_str(), 1);
  // An empty saved value is restored by removing the variable.
  if (oldXdg.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
  }
  EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(RepoTest, ShallowLineEnds) {
  // readShallow needs only a folder with a shallow file, so no repository is built here.
  TempDir t;
  const std::string a = "1111111111111111111111111111111111111111";
  const std::string b = "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD";
  writeFile(t / "lf/shallow", a + "\n" + b + "\njunk\n");
  writeFile(t / "crlf/shallow", a + "\r\n" + b + "\r\njunk\r\n");
  auto lf = readShallow(t / "lf");
  auto crlf = readShallow(t / "crlf");
  ASSERT_TRUE(lf && crlf);
  // The junk line is skipped, and the upper-case id counts like any other.
  EXPECT_EQ(lf->size(), 2u);
  EXPECT_EQ(*lf, *crlf);
  // No file gives nullopt, not an empty set.
  EXPECT_FALSE(readShallow(t / "missing"));
}

}  // namespace
}  // namespace orvel::repos::detail
