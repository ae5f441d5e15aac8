#include "store/state.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/files.h"
#include "store/test_util.h"

namespace orvel::store {
namespace {

using base::testing::readFile;
using base::testing::writeFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Names;
using ::testing::StartsWith;
using testing::TempDir;

TEST(StateTest, Linked) {
  EXPECT_FALSE(State{}.Linked());
  EXPECT_FALSE((State{"code", false, ""}.Linked()));
  // Paired without a code does not count as linked, yet Load accepts a file in that state, as the
  // "paired without code" case below shows.
  EXPECT_FALSE((State{"", true, "Mac"}.Linked()));
  EXPECT_TRUE((State{"code", true, ""}.Linked()));
}

TEST(StateTest, EncodingKeepsOrderAndLeavesOutEmptyFields) {
  struct Case {
    State s;
    std::string want;
  } cases[] = {
      {{}, "{}"},
      {{"abc", false, ""}, "{\n  \"device_code\": \"abc\"\n}"},
      {{"abc", true, "Mac \"Pro\""},
       "{\n  \"device_code\": \"abc\",\n  \"paired\": true,\n  \"name\": \"Mac \\\"Pro\\\"\"\n}"},
      {{"", false, "n"}, "{\n  \"name\": \"n\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.s), c.want);
}

TEST(FileTest, SaveWritesExactTextWithModeAndNoTemporaryFile) {
  TempDir dir;
  File f = NewFile(dir / "agent.json");
  EXPECT_EQ(f.Path(), dir / "agent.json");

  ASSERT_FALSE(f.Save(State{}));
  EXPECT_EQ(readFile(f.Path()), "{}\n");
  EXPECT_EQ(testing::Mode(f.Path()), 0600u);

  State s{"dc", true, "Studio"};
  ASSERT_FALSE(f.Save(s));
  EXPECT_EQ(readFile(f.Path()),
            "{\n  \"device_code\": \"dc\",\n  \"paired\": true,\n  \"name\": \"Studio\"\n}\n");
  auto loaded = f.Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, s);
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("agent.json"));
}

TEST(FileTest, SaveCreatesMissingFoldersOwnerOnly) {
  TempDir dir;
  File f(dir / "a/b/agent.json");
  ASSERT_FALSE(f.Save(State{"x", false, ""}));
  EXPECT_EQ(testing::Mode(dir / "a"), 0700u);
  EXPECT_EQ(testing::Mode(dir / "a/b"), 0700u);
  EXPECT_EQ(readFile(f.Path()), "{\n  \"device_code\": \"x\"\n}\n");
}

TEST(FileTest, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  // The target is a folder: the rename fails after the temporary file was made.
  ASSERT_EQ(::mkdir((dir / "agent.json").c_str(), 0700), 0);
  File f(dir / "agent.json");
  base::Error e = f.Save(State{"x", true, "n"});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("replacing " + f.Path() + ": "));
  // The one entry left is the folder made above, so the temporary file was cleaned up after the
  // failed rename.
  EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("agent.json"));
}

TEST(FileTest, SaveIntoFolderThatCannotBeMade) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  File f(dir / "plain/sub/agent.json");
  base::Error e = f.Save(State{});
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("creating " + (dir / "plain/sub") + ": "));
}

TEST(FileTest, LoadCases) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // null: no file
    State want;
    std::string errPrefix;  // empty: no error
  } cases[] = {
      {"missing", nullptr, {}, ""},
      {"array", "[]", {}, "parsing "},
      {"not json", "{", {}, "parsing "},
      {"wrong type", "{\"paired\":\"yes\"}", {}, "parsing "},
      {"null", "null", {}, ""},
      {"unknown keys", "{\"x\":1,\"device_code\":\"d\",\"name\":null}", {"d", false, ""}, ""},
      {"paired without code", "{\"paired\":true}", {"", true, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / (std::string(c.name) + ".json");
    if (c.content != nullptr) writeFile(path, c.content);
    auto r = File(path).Load();
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(r->Linked(), c.want.Linked());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), StartsWith(c.errPrefix + path + ": "));
    }
  }
}

TEST(FileTest, LoadReadFailureNamesThePath) {
  TempDir dir;
  auto r = File(dir.path()).Load();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("reading " + dir.path() + ": "));
  // Load turns ErrNotExist into an empty State, so a folder must fail with another kind of error
  // or it would pass for "not linked yet".
  EXPECT_FALSE(r.error().Is(base::ErrNotExist()));
}

// Odd things in place of the state file are refused at once and read as a failure, which makes
// the agent start afresh.
TEST(FileTest, LoadRefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  std::string fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir / "zero.json";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  std::string big = dir / "big.json";
  writeFile(big, "{\"name\": \"" + std::string(kMaxStateFileBytes, 'x') + "\"}");
  for (const std::string& path : {fifo, zero, big}) {
    auto r = File(path).Load();
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_THAT(r.error().message(), StartsWith("reading " + path + ": ")) << path;
  }
}

// A save sweeps the temporary files that saves cut short left behind (names it makes itself),
// but not one a live save holds, nor files of other names.
TEST(FileTest, SaveRemovesLeftoverTemporaryFiles) {
  TempDir dir;
  for (const char* name :
       {"agent-0123456789ab.json.tmp", "agent-4242-7.json.tmp", "agent-notmine.json.tmp",
        "agent-ABCDEF012345.json.tmp", "remote.json.tmp-0123456789ab"}) {
    writeFile(dir / name, "{\"device_code\": \"secret\"}");
  }
  writeFile(dir / "agent-fedcba987654.json.tmp", "held");
  base::Fd held(::open((dir / "agent-fedcba987654.json.tmp").c_str(), O_RDONLY));
  ASSERT_GE(held.get(), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  ASSERT_FALSE(File(dir / "agent.json").Save(State{"dc", true, "n"}));
  EXPECT_THAT(Names(dir.path()),
              ::testing::UnorderedElementsAre(
                  "agent.json", "agent-notmine.json.tmp", "agent-ABCDEF012345.json.tmp",
                  "remote.json.tmp-0123456789ab", "agent-fedcba987654.json.tmp"));
}

}  // namespace
}  // namespace orvel::store
