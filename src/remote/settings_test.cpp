#include "remote/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "remote/testutil.h"

namespace orvel::remote {
namespace {

using testing::TempDir;

std::string readAll(const std::string& p) { return *base::ReadFile(p, 64 << 20); }

// The assertion leaves only this helper when it fails; the calling test carries on.
void write(const std::string& p, const std::string& text) {
  ASSERT_FALSE(base::WriteFileAtomic(p, text, 0600));
}

TEST(Entry, ID) {
  Entry calc{"Calculator", "/System/Applications/Calculator.app", {}};
  // A fixed value, because other parties refer to entries by ID: a change to the hashed format
  // would show here.
  EXPECT_EQ(calc.ID(), "app:b204b77b0a996b9c");
  EXPECT_EQ((Entry{"A", "/p", {"x", "y"}}.ID()), (Entry{"A", "/p", {"x", "y"}}.ID()));
  // The order of arguments is part of the ID.
  EXPECT_NE((Entry{"A", "/p", {"x", "y"}}.ID()), (Entry{"A", "/p", {"y", "x"}}.ID()));
  // Lengths keep the fields apart.
  EXPECT_NE((Entry{"ab", "c", {}}.ID()), (Entry{"a", "bc", {}}.ID()));
}

TEST(File, EnsureExistsWritesTheDefault) {
  TempDir d;
  // Neither "sub" nor "sub/dir" exists yet, so this also covers creating the parent directories.
  File f(d / "sub/dir/remote.json");
  ASSERT_FALSE(f.EnsureExists("Calculator", "/System/Applications/Calculator.app", {}));
  EXPECT_EQ(readAll(f.Path()),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"name\": \"Calculator\",\n"
            "      \"path\": \"/System/Applications/Calculator.app\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(f.Path().c_str(), &st), 0);
  // File and directory are both limited to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d / "sub/dir"),
                          std::filesystem::directory_iterator()),
            1);

  // Existing content stays as it is, even when it is not JSON, and the call still reports success.
  write(f.Path(), "not json");
  ASSERT_FALSE(f.EnsureExists("X", "/x", {}));
  EXPECT_EQ(readAll(f.Path()), "not json");
}

TEST(File, LoadCleansEntries) {
  TempDir d;
  File f(d / "remote.json");
  auto missing = f.Load();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->Enabled);
  EXPECT_FALSE(f.Enabled());

  std::string apps;
  // Each piece ends in a comma, which the entry "last" after them completes into a valid list.
  for (int i = 0; i < 150; i++) apps += fmt::format(R"({{"name":"n{}","path":"/p{}"}},)", i, i);
  write(f.Path(), R"({"enabled":true,"extra":1,"apps":[
      {"name":"  Trimmed\t","path":" /a ","args":["  kept  "]},
      {"name":"blank path","path":"   "},
      {"name":"","path":"/no-name"},
      {"name":")" + std::string(100, 'x') +
                      R"(","path":"/long"},)" + apps + R"({"name":"last","path":"/l"}]})");
  auto s = f.Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->Enabled);
  // "Trimmed" and the long name take two places and the two blank entries none, so n0 to n97 fill
  // the other 98. n98 onwards and "last" are cut.
  ASSERT_EQ(s->Apps.size(), 100u);
  // Name and path are trimmed, the argument keeps its spaces.
  EXPECT_EQ(s->Apps[0], (Entry{"Trimmed", "/a", {"  kept  "}}));
  EXPECT_EQ(s->Apps[1].Name, std::string(80, 'x'));
  EXPECT_EQ(s->Apps[2].Name, "n0");
  EXPECT_EQ(s->Apps[99].Name, "n97");

  write(f.Path(), R"({"enabled":true})");
  // The same File object notices the rewrite because the size has changed.
  s = f.Load();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->Enabled);
  EXPECT_TRUE(s->Apps.empty());
}

TEST(File, Errors) {
  TempDir d;
  File f(d / "remote.json");
  struct Case {
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"{", "parsing " + f.Path() + ": "},
      {"[]", "parsing " + f.Path() + ": "},
      {R"({"enabled":"yes"})", "parsing " + f.Path() + ": "},
      {R"({"apps":[{"name":1,"path":"/x"}]})", "parsing " + f.Path() + ": "},
      {R"({"apps":[{"name":"a","path":"/x","args":"-v"}]})", "parsing " + f.Path() + ": "},
  };
  for (const auto& c : cases) {
    write(f.Path(), c.text);
    auto s = f.Load();
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().message().rfind(c.wantPrefix, 0), 0u) << s.error().message();
    EXPECT_FALSE(f.Enabled());
  }

  // Exactly 1 MiB is read; one byte more is too large.
  std::string body = R"({"enabled":true})";
  write(f.Path(), body + std::string((1 << 20) - body.size(), ' '));
  EXPECT_TRUE(f.Load().ok());
  write(f.Path(), body + std::string((1 << 20) - body.size() + 1, ' '));
  EXPECT_EQ(f.Load().error().message(), f.Path() + " is too large");

  // A folder in its place: the read error as it stands.
  ASSERT_EQ(::unlink(f.Path().c_str()), 0);
  ASSERT_EQ(::mkdir(f.Path().c_str(), 0700), 0);
  EXPECT_EQ(f.Load().error().message(), "read " + f.Path() + ": Is a directory");
}

TEST(File, CacheFollowsTheStamp) {
  TempDir d;
  File f(d / "remote.json");
  write(f.Path(), R"({"enabled":true})");
  ASSERT_TRUE(f.Enabled());
  // Same size and modification time: the cache answers without reading.
  auto mtime = std::filesystem::last_write_time(f.Path());
  // "1234" is as long as "true" but is not a boolean, so a real read would fail. Enabled() staying
  // true proves that the cache answered.
  write(f.Path(), R"({"enabled":1234})");
  std::filesystem::last_write_time(f.Path(), mtime);
  EXPECT_TRUE(f.Enabled());
  // A new time is seen at once.
  std::filesystem::last_write_time(f.Path(), mtime + std::chrono::microseconds(1));
  // One microsecond is enough to change the stamp; now the number is read and refused.
  EXPECT_FALSE(f.Load().ok());
  // A failed read keeps trying; a fixed file is read again.
  write(f.Path(), R"({"enabled":false})");
  EXPECT_TRUE(f.Load().ok());
}

TEST(File, SetEnabled) {
  TempDir d;
  File f(d / "remote.json");
  ASSERT_FALSE(f.SetEnabled(true));  // from no file
  EXPECT_TRUE(f.Enabled());
  // An empty app list is still written out, unlike empty arguments, which are omitted.
  EXPECT_EQ(readAll(f.Path()), "{\n  \"enabled\": true,\n  \"apps\": []\n}\n");

  write(f.Path(), R"({"enabled":false,"apps":[{"name":"A","path":"/a","args":["-x"]}]})");
  ASSERT_FALSE(f.SetEnabled(true));
  auto s = f.Load();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->Enabled);
  // Switching keeps the entries together with their arguments.
  EXPECT_EQ(s->Apps, (std::vector<Entry>{{"A", "/a", {"-x"}}}));
  EXPECT_NE(readAll(f.Path()).find("\"args\": [\n        \"-x\"\n      ]"), std::string::npos);

  write(f.Path(), "{broken");
  auto err = f.SetEnabled(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("parsing ", 0), 0u);
  // The refused switch leaves the broken text in place, so it can still be repaired by hand;
  // switching off below replaces it.
  EXPECT_EQ(readAll(f.Path()), "{broken");
  ASSERT_FALSE(f.SetEnabled(false));
  EXPECT_EQ(readAll(f.Path()), "{\n  \"enabled\": false,\n  \"apps\": []\n}\n");
}

TEST(File, ConcurrentWritersLeaveAValidFile) {
  TempDir d;
  auto path = d / "remote.json";
  // Two File objects share no mutex, so they behave like two processes and only the atomic
  // replacement protects the file. Each SetEnabled also loads first, so a half-written file would
  // make switching on fail.
  File a(path), b(path);
  std::thread t1([&] {
    for (int i = 0; i < 8; i++) EXPECT_FALSE(a.SetEnabled(i % 2 == 0));
  });
  std::thread t2([&] {
    for (int i = 0; i < 8; i++) EXPECT_FALSE(b.SetEnabled(i % 2 == 1));
  });
  t1.join();
  t2.join();
  // A new File has no cache and has to read what is on disk.
  EXPECT_TRUE(File(path).Load().ok());
  // Just remote.json remains, with no temporary files left over.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace orvel::remote
