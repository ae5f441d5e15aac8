#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvel::base {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  int count() const {
    int n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) n++;
    return n;
  }
  std::string dir_;
};

TEST_F(Files, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  std::string p = dir_ + "/x.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0644).ok());
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st {};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(count(), 1);
}

TEST_F(Files, FailedAtomicWriteKeepsTheOldFile) {
  std::string p = dir_ + "/sub";
  ASSERT_TRUE(MkdirAll(p, 0700).ok());
  // Renaming a file over a folder fails after the temporary was written.
  Error e = WriteFileAtomic(p, "data", 0600);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("replacing " + p), std::string::npos) << e.message();
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(IsDirectory(p));
}

TEST_F(Files, ReadFileLimitsAndRefusals) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), 0600).ok());
  EXPECT_TRUE(ReadFile(p, {.limit = 100}).ok());
  EXPECT_FALSE(ReadFile(p, {.limit = 99}).ok());
  std::string link = dir_ + "/l";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_TRUE(ReadFile(link).ok());
  EXPECT_FALSE(ReadFile(link, {.no_follow = true}).ok());
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Must not hang on a pipe nobody writes to.
  EXPECT_FALSE(ReadFile(fifo, {.regular_only = true}).ok());
  EXPECT_TRUE(ReadFile(dir_ + "/missing").error().Is(ErrNotExist()));
}

TEST_F(Files, RemoveAndMkdir) {
  EXPECT_TRUE(RemoveFile(dir_ + "/missing").ok());
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700).ok());
  EXPECT_TRUE(IsDirectory(dir_ + "/a/b/c"));
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700).ok());
}

TEST_F(Files, CreateTempNamesAreUnique) {
  auto a = CreateTemp(dir_, "agent-", ".json.tmp");
  auto b = CreateTemp(dir_, "agent-", ".json.tmp");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.rfind(dir_ + "/agent-", 0), 0u);
  ::close(a->fd);
  ::close(b->fd);
}

}  // namespace
}  // namespace orvel::base
