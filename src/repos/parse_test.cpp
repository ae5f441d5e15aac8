// The pure readers: ids, configuration, commits, signatures, first lines, GitHub names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "repos/detail.h"
#include "repos/testutil.h"

namespace orvel::repos::detail {
namespace {

using testing::TempDir;
using testing::writeFile;

// An id is exactly 40 hex digits once surrounding white space is removed. Upper-case input gives
// the same bytes, and hexOf prints them in lower case.
TEST(ParseHash, Forms) {
  const std::string lower = "0123456789abcdef0123456789abcdef01234567";
  auto h = parseHash(lower);
  ASSERT_TRUE(h);
  EXPECT_EQ(hexOf(*h), lower);
  auto upper = parseHash(" 0123456789ABCDEF0123456789ABCDEF01234567\r\n");
  ASSERT_TRUE(upper);
  EXPECT_EQ(*upper, *h);
  EXPECT_FALSE(parseHash(lower.substr(1)));  // 39 digits
  EXPECT_FALSE(parseHash(lower + "0"));      // 41 digits
  EXPECT_FALSE(parseHash("g123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(parseHash(""));
}

TEST(Config, Syntax) {
  // The text starts with a UTF-8 byte order mark, which must not spoil the first line. The rest
  // mixes comments, repeated sections, escapes, a continued line and both kinds of line end in one
  // file.
  auto cfg = parseConfig(
      "\xEF\xBB\xBF# comment\n"
      "[core]\n"
      "\tbare = false ; trailing comment\n"
      "\tIgnoreCase\n"
      "[remote \"origin\"]\n"
      "\tfetch = +refs/heads/*:refs/remotes/origin/*\n"
      "[remote \"origin\"]\n"
      "\turl = git@github.com:o/r.git\n"
      "[Remote \"Up\\\"x\"] url = \"a  b\" \\\n"
      "  c # gone\n"
      "[branch.Main]\n"
      "\tremote = up\n"
      "[weird]\r\n"
      "\tv = \"quoted ; not a comment\" tail\\t\r\n"
      "\tempty =\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto val = [&](std::string_view s, std::string_view sub, std::string_view k) {
    const ConfigEntry* e = lookup(*cfg, s, sub, k);
    return e ? std::optional<std::string>(e->value) : std::nullopt;
  };
  // Section and key names match in any case.
  EXPECT_EQ(val("CORE", "", "BARE"), "false");
  ASSERT_NE(lookup(*cfg, "core", "", "ignorecase"), nullptr);
  // A key without an equals sign exists but has no value, unlike "empty =" below, whose value is
  // an empty string. repo::ignoreCase depends on this difference.
  EXPECT_FALSE(lookup(*cfg, "core", "", "ignorecase")->hasValue);
  // The first origin section has no url, so the lookup must go on to the second section of the
  // same name.
  EXPECT_EQ(val("remote", "origin", "url"), "git@github.com:o/r.git");
  EXPECT_EQ(val("remote", "Origin", "url"), std::nullopt);  // subsections keep their case
  // The three spaces before c are the one ahead of the backslash plus the two that start the
  // continued line. The quotes go, the spaces inside them stay, and the comment is cut off.
  EXPECT_EQ(val("remote", "Up\"x", "url"), "a  b   c");
  EXPECT_EQ(val("branch", "main", "remote"), "up");  // the old form is lowered
  // Quotes protect the semicolon. The escaped tab at the end survives although trailing white
  // space and the carriage return are dropped.
  EXPECT_EQ(val("weird", "", "v"), "quoted ; not a comment tail\t");
  EXPECT_EQ(val("weird", "", "empty"), "");
  EXPECT_EQ(val("weird", "", "missing"), std::nullopt);
  EXPECT_EQ(val("remote", "", "url"), std::nullopt);  // no section-level url
}

TEST(Config, Malformed) {
  // One error anywhere refuses the whole text. In order: an unclosed header, a key before the
  // first section, an open quote, an unknown escape, a key starting with a digit, an unclosed
  // subsection, text after its closing quote, an empty section name, and a comment after a key
  // that has no equals sign.
  for (const char* bad : {"[core\n", "key = v\n", "[core]\n\tv = \"open\n", "[core]\n\tv = a\\q\n",
                          "[core]\n\t1x = y\n", "[sec \"sub]\n", "[sec \"sub\"x]\n", "[]\n",
                          "[core]\n\tkey # no equals\n"}) {
    EXPECT_FALSE(parseConfig(bad).ok()) << bad;
  }
}

TEST(Config, LastValueWinsAcrossRepeatedSections) {
  auto cfg = parseConfig("[a]\nk = 1\n[b]\nk = 2\n[A]\nK = 3\n[a \"s\"]\nk = 4\n");
  ASSERT_TRUE(cfg.ok());
  // [a] and [A] are one section, so k is 1 and then 3, and the later value wins. [a "s"] is a
  // separate section and does not override it.
  EXPECT_EQ(lookup(*cfg, "a", "", "k")->value, "3");
  EXPECT_EQ(lookup(*cfg, "a", "s", "k")->value, "4");
}

TEST(Signature, Parse) {
  auto s = parseSignature("A U Thor <a@example.com> 1700000000 +0200");
  EXPECT_EQ(s.name, "A U Thor");
  ASSERT_TRUE(s.time);
  EXPECT_EQ(formatTime(*s.time), "2023-11-14T22:13:20Z");  // the offset is not applied
  // Without a pair of brackets the whole trimmed text is the name and there is no time, even
  // though it ends in a number.
  auto bare = parseSignature("  no brackets 1700000000 ");
  EXPECT_EQ(bare.name, "no brackets 1700000000");
  EXPECT_FALSE(bare.time);
  // Both brackets are there but in the wrong order, which counts as having none.
  auto swapped = parseSignature("x >a< 17");
  EXPECT_EQ(swapped.name, "x >a< 17");
  EXPECT_FALSE(swapped.time);
  EXPECT_FALSE(parseSignature("n <e> abc +0000").time);
  EXPECT_FALSE(parseSignature("n <e>").time);
  // Times an RFC 3339 text cannot hold count as none.
  EXPECT_FALSE(parseSignature("n <e> 253402300800 +0000").time);
  // One second before the year 0 begins; the line above is one second after the year 9999 ends.
  // The accepted ends of the range follow below.
  EXPECT_FALSE(parseSignature("n <e> -62167219201 +0000").time);
  auto last = parseSignature("n <e> 253402300799 +0000");
  ASSERT_TRUE(last.time);
  EXPECT_EQ(formatTime(*last.time), "9999-12-31T23:59:59Z");
  EXPECT_EQ(formatTime(-62167219200), "0000-01-01T00:00:00Z");
  // Negative times must round down to the earlier day: -1 is the last second of 1969, not a time
  // on 1 January 1970.
  EXPECT_EQ(formatTime(-1), "1969-12-31T23:59:59Z");
  // The year 2000 is divisible by 400 and so keeps its leap day.
  EXPECT_EQ(formatTime(951782400), "2000-02-29T00:00:00Z");
}

TEST(Commit, Parse) {
  const std::string p1 = "1111111111111111111111111111111111111111";
  const std::string p2 = "2222222222222222222222222222222222222222";
  // Besides the ordinary headers this holds a parent that is no id, a parent line ending in a
  // carriage return, a signature header with a continuation line, and a separating blank line that
  // itself contains a carriage return.
  std::string raw =
      "tree 3333333333333333333333333333333333333333\n"
      "parent " +
      p1 +
      "\n"
      "parent not-an-id\n"
      "parent " +
      p2 +
      "\r\n"
      "author Jane Doe <jane@example.com> 1600000000 +0100\n"
      "committer C <c@example.com> 1700000000 -0500\n"
      "gpgsig -----BEGIN-----\n"
      " continuation line\n"
      "\r\n"
      "Subject\r\n\r\nBody\n";
  commit c = parseCommit(raw);
  // Three parent lines give two parents: the unreadable one is skipped without losing the one
  // after it.
  ASSERT_EQ(c.parents.size(), 2u);
  EXPECT_EQ(hexOf(c.parents[0]), p1);
  EXPECT_EQ(hexOf(c.parents[1]), p2);
  EXPECT_EQ(c.authorName, "Jane Doe");
  // The time comes from the committer line; the author line says 1600000000.
  EXPECT_EQ(c.committed, 1700000000);
  // The message starts after the raw blank line, its carriage return included.
  EXPECT_EQ(c.message, "Subject\r\n\r\nBody\n");

  // With no blank line after the headers there is no message. With the blank line first, as two
  // lines below, there are no headers and everything after it is the message.
  EXPECT_EQ(parseCommit("tree x\nauthor a <b> 1 +0000").message, "");
  EXPECT_EQ(parseCommit("tree x\n\n").message, "");
  EXPECT_EQ(parseCommit("\nonly message").message, "only message");
  EXPECT_FALSE(parseCommit("committer broken").committed);
}

TEST(FirstLine, Cases) {
  // Leading blank lines are skipped and trailing white space is cut, including the spaces before
  // the carriage return.
  EXPECT_EQ(firstLine("\n\nFix: thing   \r\nmore\nlines"), "Fix: thing");
  EXPECT_EQ(firstLine(""), "");
  EXPECT_EQ(firstLine("\r\n\r\n"), "");
  EXPECT_EQ(firstLine("a\tb \t\n"), "a\tb");
  // The invalid byte becomes U+FFFD, which takes three bytes in UTF-8, so the result is valid text
  // for the JSON summary.
  EXPECT_EQ(firstLine("bad \xff byte"), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(firstLine(std::string(300, 'x')), std::string(200, 'x'));
  std::string e300;
  // Each character is two bytes, so a cut at 200 bytes would leave 100 of them instead of 200.
  for (int i = 0; i < 300; i++) e300 += "\xC3\xA9";
  std::string e200;
  for (int i = 0; i < 200; i++) e200 += "\xC3\xA9";
  EXPECT_EQ(firstLine(e300), e200);  // code points, not bytes
}

TEST(GithubName, Table) {
  struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"git@github.com:owner/repo.git", "owner/repo"},
      {"  git@github.com:owner/repo.git\n", "owner/repo"},
      {"github.com:owner/repo", "owner/repo"},
      {"https://github.com:443/owner/repo/", "owner/repo"},
      {"https://user:pw@www.GitHub.com/Owner/Repo.git", "Owner/Repo"},
      {"ssh://git@github.com/owner/repo.git", "owner/repo"},
      {"git+ssh://git@github.com/owner/repo", "owner/repo"},
      {"git://github.com/owner/re%2Dpo.git", "owner/re-po"},
      {"HTTPS://github.com/owner/repo.git/", "owner/repo"},
      {"https://github.com/owner/repo/extra", ""},  // three segments
      {"ftp://github.com/owner/repo", ""},          // scheme
      {"https://gitlab.com/owner/repo", ""},        // host
      {"git@gitlab.com:owner/repo.git", ""},
      {"https://github.com.evil.com/owner/repo", ""},
      {"https://github.com/owner", ""},
      {"https://github.com/./repo", ""},
      {"https://github.com/owner/..", ""},
      {"https://github.com/own er/repo", ""},
      {"https://github.com/owner/re%zzpo", ""},  // bad escape
      {"https://github.com:x/owner/repo", ""},   // bad port
      {"/home/me/github.com:owner/repo", ""},    // a local path
      {"../github.com/owner/repo", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(githubName(c.url), c.want) << c.url;
  // An owner of 100 characters is the longest accepted; 101 gives no name.
  EXPECT_EQ(githubName("https://github.com/" + std::string(100, 'a') + "/r"),
            std::string(100, 'a') + "/r");
  EXPECT_EQ(githubName("https://github.com/" + std::string(101, 'a') + "/r"), "");
}

TEST(ClaudeCommit, Cases) {
  // The author must be exactly this name after trimming, so a longer name that merely starts with
  // it does not count.
  EXPECT_TRUE(claudeCommit(" Claude ", ""));
  EXPECT_FALSE(claudeCommit("Claude Monet", ""));
  EXPECT_TRUE(claudeCommit("me", "Subject\n\nCo-Authored-By: Claude <noreply@anthropic.com>\n"));
  // The trailer matches in any case, with leading spaces, without a space after the colon and
  // before a carriage return. It must still start its line, as the last case shows.
  EXPECT_TRUE(claudeCommit("me", "x\n  co-authored-by:CLAUDE  \r\n"));
  EXPECT_FALSE(claudeCommit("me", "x\nCo-authored-by: Someone <s@e>\n"));
  EXPECT_FALSE(claudeCommit("me", "x\nNot co-authored-by: Claude\n"));
}

TEST(Files, ReadLimited) {
  TempDir t;
  // The limit is inclusive: a file of exactly 4096 bytes is read and one more byte is an error,
  // never a shortened text.
  writeFile(t / "exact", std::string(4096, 'x'));
  writeFile(t / "over", std::string(4097, 'x'));
  auto exact = readLimited(t / "exact", 4096);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), 4096u);
  auto over = readLimited(t / "over", 4096);
  ASSERT_FALSE(over.ok());
  // The message names only the last path element, not the temporary folder.
  EXPECT_EQ(over.error().message(), "over: larger than 4096 bytes");

  auto missing = readLimited(t / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));

  ASSERT_EQ(::symlink((t / "exact").c_str(), (t / "link").c_str()), 0);
  // The target is a regular file far below this limit, so only the link itself can be the reason
  // for refusal.
  auto link = readLimited(t / "link", 1 << 20);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "link: not a regular file");

  // A pipe never blocks the read.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  // Nothing has the pipe open for writing, so an ordinary blocking open would hang the test here.
  auto fifo = readLimited(t / "fifo", 10);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message(), "fifo: not a regular file");
  EXPECT_FALSE(readLimited(t.path(), 10).ok());
}

}  // namespace
}  // namespace orvel::repos::detail

namespace orvel::repos {
namespace {

TEST(RepoJson, KeysOrderAndOmissions) {
  Repo r;
  r.Path = "/home/me/p";
  r.Name = "p";
  r.Branch = "main";
  r.HeadSHA = "0123456789abcdef0123456789abcdef01234567";
  r.LastCommitMessage = "Fix";
  r.LastCommitAt = "2023-11-14T22:13:20Z";
  r.HasRemote = true;
  r.GitHub = "o/p";
  // Zero is a computed count and must appear in the output, unlike an absent one.
  r.Unpushed = 0;
  r.Dirty = 3;
  r.ClaudeBranches = 2;
  r.ClaudeMade = true;
  const std::string full =
      "{\"path\":\"/home/me/p\",\"name\":\"p\",\"branch\":\"main\","
      "\"head_sha\":\"0123456789abcdef0123456789abcdef01234567\",\"last_commit_message\":\"Fix\","
      "\"last_commit_at\":\"2023-11-14T22:13:20Z\",\"has_remote\":true,\"github\":\"o/p\","
      "\"unpushed\":0,\"dirty\":3,\"claude_branches\":2,\"claude_made\":true}";
  // Comparing the whole text fixes the key order as well as the values.
  EXPECT_EQ(base::DumpJson(base::OrderedJson(r)), full);
  Repo back = base::OrderedJson::parse(full).get<Repo>();
  EXPECT_EQ(back, r);

  // Only the keys that are always present remain when nothing else is known.
  Repo bare;
  bare.Path = "/x";
  bare.Name = "x";
  EXPECT_EQ(base::DumpJson(base::OrderedJson(bare)),
            "{\"path\":\"/x\",\"name\":\"x\",\"has_remote\":false,\"claude_branches\":0,"
            "\"claude_made\":false}");
}

TEST(DefaultRoots, HomeWithDepthSix) {
  // HOME is put back before the first assertion, because a failing ASSERT leaves the test at once
  // and would let the changed value reach later tests.
  std::string old = base::Getenv("HOME");
  ::setenv("HOME", "/some/home", 1);
  auto roots = DefaultRoots();
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].Path, "/some/home");
  EXPECT_EQ(roots[0].Depth, 6);
  // NewScanner must leave the default limits in place; 5242880 is 5 MiB.
  Scanner s = NewScanner(roots);
  EXPECT_EQ(s.Limits.Repos, 200);
  EXPECT_EQ(s.Limits.Folders, 300000);
  EXPECT_EQ(s.Limits.ReadSize, 5242880);
}

}  // namespace
}  // namespace orvel::repos
