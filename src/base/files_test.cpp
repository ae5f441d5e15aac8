#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/strings.h"

namespace orvel::base {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder, so entry counts and listings see nothing but that test's
// files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvel-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Full owner rights come back first, since remove_all cannot empty a folder it may not write to.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  // Counts direct entries without descending, so a subfolder counts as one.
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
  EXPECT_EQ(*ReadFile(p, 64 << 20), "two");
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The second write's mode applies, not the mode of the file it replaced.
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
  // The one entry is the folder itself, so the temporary was removed after the failed rename.
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(IsDirectory(p));
}

TEST_F(Files, ReadFileLimitsAndRefusals) {
  std::string p = dir_ + "/f";
  ASSERT_TRUE(WriteFileAtomic(p, std::string(100, 'x'), 0600).ok());
  EXPECT_TRUE(ReadFile(p, 100).ok());
  auto big = ReadFile(p, 99);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().Is(ErrTooLarge()));
  EXPECT_EQ(big.error().message(), "larger than 99 bytes");
  EXPECT_EQ(*ReadFile(p, 7, {.head = true}), "xxxxxxx");
  std::string link = dir_ + "/l";
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);
  EXPECT_TRUE(ReadFile(link, 100).ok());
  EXPECT_TRUE(ReadFile(link, 100, {.noFollow = true}).error().Is(ErrSymlink()));
  EXPECT_TRUE(ReadFile(dir_ + "/missing", 100).error().Is(ErrNotExist()));

  // None of these may hang or fill memory: each is refused at once.
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = dir_ + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  std::string folder = dir_ + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, zero, folder}) {
    auto r = ReadFile(path, 1 << 20);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().Is(ErrNotRegular())) << path << ": " << r.error().message();
  }
}

TEST_F(Files, KeptFileRereadsInPlaceAndKeepsTheRules) {
  std::string p = dir_ + "/counters";
  auto put = [&](const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "w");  // in place, as the kernel's files change
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put("one\n");
  KeptFile kept(p, 64 << 10);
  ASSERT_TRUE(kept.Read().ok());
  EXPECT_EQ(*kept.Read(), "one\n");
  std::string longer(10000, 'y');  // past the first buffer
  put(longer);
  EXPECT_EQ(*kept.Read(), longer);
  put(std::string(70 << 10, 'z'));
  EXPECT_TRUE(kept.Read().error().Is(ErrTooLarge()));
  put("two\n");
  EXPECT_EQ(*kept.Read(), "two\n");  // the refusal closed it; the next read opens again

  // The real kernel file, in one read.
  KeptFile stat("/proc/stat", 8 << 20, true);
  auto text = stat.Read();
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text->substr(0, 4), "cpu ");
  EXPECT_EQ(text->back(), '\n');

  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(KeptFile(fifo, 100).Read().error().Is(ErrNotRegular()));
}

// Opening for writing never waits for a reader on a FIFO either.
TEST_F(Files, OpenRegularForWritingRefusesAFifo) {
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fd = OpenRegular(fifo, O_WRONLY | O_APPEND);
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().Is(ErrNotRegular())) << fd.error().message();
  auto made = OpenRegular(dir_ + "/new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(::fcntl(made->get(), F_GETFL) & O_NONBLOCK, 0);
}

// A write sweeps its own target's leftovers (from writes that were cut short), and only those:
// not a live writer's, not another target's, not names it never makes.
TEST_F(Files, AtomicWriteSweepsItsOwnLeftovers) {
  auto put = [&](const std::string& name) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/" + name, "secret", 0600).ok());
  };
  for (const char* name :
       {"x.json.tmp-0123456789ab", "x.json.tmp-77-3", "x.json.tmp-0123", "x.json.tmp-0123456789abc",
        "y.json.tmp-0123456789ab", "x.json.tmp-live00000000"}) {
    put(name);
  }
  auto live = CreateTemp(dir_, "x.json.tmp-", "");
  ASSERT_TRUE(live.ok());
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/x.json", "new", 0600).ok());
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"x.json", "x.json.tmp-0123", "x.json.tmp-0123456789abc",
                                         "y.json.tmp-0123456789ab", "x.json.tmp-live00000000",
                                         BaseName(live->path)}));
  live->fd.reset();
  // Once its writer is gone (a kill closes the file too), the next write takes it.
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/x.json", "newer", 0600).ok());
  EXPECT_FALSE(FileExists(live->path));
}

TEST_F(Files, RemoveAndMkdir) {
  EXPECT_TRUE(RemoveFile(dir_ + "/missing").ok());
  ASSERT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700).ok());
  EXPECT_TRUE(IsDirectory(dir_ + "/a/b/c"));
  // Repeating the call on an existing folder succeeds.
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b/c", 0700).ok());
}

TEST_F(Files, CreateTempNamesAreUnique) {
  auto a = CreateTemp(dir_, "agent-", ".json.tmp");
  auto b = CreateTemp(dir_, "agent-", ".json.tmp");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.rfind(dir_ + "/agent-", 0), 0u);
}

}  // namespace
}  // namespace orvel::base
