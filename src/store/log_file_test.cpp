#include "store/log_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testing/files.h"
#include "store/test_util.h"

namespace orvel::store {
namespace {

using base::testing::readFile;
using base::testing::writeFile;
using ::testing::StartsWith;
using testing::TempDir;

TEST(LogFileTest, CreatesOwnerOnlyAndAppends) {
  TempDir dir;
  std::string path = dir / "agent.log";
  writeFile(path, "old\n");
  ::chmod(path.c_str(), 0644);
  auto log = OpenLog(path);
  ASSERT_TRUE(log.ok()) << log.error().message();
  ASSERT_EQ((*log)->Write("new\n").value_or(0), 4u);
  EXPECT_EQ(readFile(path), "old\nnew\n");
  EXPECT_FALSE((*log)->Close());

  std::string fresh = dir / "fresh.log";
  ASSERT_TRUE(OpenLog(fresh).ok());
  EXPECT_EQ(testing::Mode(fresh), 0600u);
}

TEST(LogFileTest, OversizedFileIsEmptiedAtOpen) {
  TempDir dir;
  std::string path = dir / "agent.log";
  writeFile(path, std::string(150, 'x'));
  auto log = openLog(path, 100);
  ASSERT_TRUE(log.ok()) << log.error().message();
  EXPECT_EQ(readFile(path), "");
}

TEST(LogFileTest, CheckComesBeforeTheWrite) {
  TempDir dir;
  std::string path = dir / "agent.log";
  writeFile(path, std::string(90, 'x'));
  auto log = openLog(path, 100);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(readFile(path).size(), 90u);  // not above the cap: kept
  std::string line(29, 'y');
  line += '\n';
  ASSERT_TRUE((*log)->Write(line).ok());
  EXPECT_EQ(readFile(path).size(), 120u);  // past the cap by the last line
  ASSERT_TRUE((*log)->Write("next\n").ok());
  EXPECT_EQ(readFile(path), "next\n");
}

TEST(LogFileTest, FailedTruncationWritesNothingAndIsRetried) {
  TempDir dir;
  std::string path = dir / "agent.log";
  auto log = openLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("0123456789ab\n").ok());
  // A folder in the log's place makes the reopen fail, even for root.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto r = (*log)->Write("lost\n");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("truncating " + path + ": "));
  r = (*log)->Write("lost again\n");
  ASSERT_FALSE(r.ok());

  ASSERT_EQ(::rmdir(path.c_str()), 0);
  r = (*log)->Write("back\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(readFile(path), "back\n");
  EXPECT_FALSE((*log)->Close());
}

TEST(LogFileTest, ReopenedFileAppendsBesideAnotherWriter) {
  TempDir dir;
  std::string path = dir / "agent.log";
  auto log = openLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("0123456789ab\n").ok());
  ASSERT_TRUE((*log)->Write("A\n").ok());  // truncates first
  base::Fd other(::open(path.c_str(), O_WRONLY | O_APPEND));
  ASSERT_GE(other.get(), 0);
  ASSERT_EQ(::write(other.get(), "B\n", 2), 2);
  other.reset();
  ASSERT_TRUE((*log)->Write("C\n").ok());
  EXPECT_EQ(readFile(path), "A\nB\nC\n");
}

TEST(LogFileTest, OpenErrorsAndClose) {
  TempDir dir;
  auto r = OpenLog(dir / "missing/agent.log");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("opening " + (dir / "missing/agent.log") + ": "));

  auto log = OpenLog(dir / "agent.log");
  ASSERT_TRUE(log.ok());
  EXPECT_FALSE((*log)->Close());
  EXPECT_FALSE((*log)->Write("late\n").ok());
  EXPECT_TRUE((*log)->Close());
}

// Something other than a plain file where the log goes: refused at once, naming the path, and
// nothing written through it.
TEST(LogFileTest, RefusesLinksAndOtherKindsOfFile) {
  TempDir dir;
  std::string other = dir / "other.txt";
  writeFile(other, std::string(200, 'o'));
  std::string link = dir / "link.log";
  ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
  std::string fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir / "folder.log";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c : {Case{link, "a symbolic link, not followed"},
                        Case{fifo, "not a regular file"}, Case{folder, ""}}) {
    auto r = openLog(c.path, 100);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_THAT(r.error().message(), StartsWith("opening " + c.path + ": " + c.cause));
  }
  EXPECT_EQ(readFile(other), std::string(200, 'o'));

  // A link put in place of an open log is not followed when the log is emptied either.
  std::string path = dir / "agent.log";
  auto log = openLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("more than ten bytes\n").ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  auto w = (*log)->Write("next\n");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "truncating " + path + ": a symbolic link, not followed");
  EXPECT_EQ(readFile(other), std::string(200, 'o'));
}

// A hard link is refused as a symbolic one is: at the open, and when the log is emptied at its
// cap, leaving the other name's content whole.
TEST(LogFileTest, RefusesHardLinks) {
  TempDir dir;
  std::string other = dir / "other.txt";
  writeFile(other, std::string(200, 'o'));
  std::string path = dir / "agent.log";
  ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
  auto r = openLog(path, 100);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "opening " + path + ": a file with more than one link, not followed");
  EXPECT_EQ(readFile(other), std::string(200, 'o'));

  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto log = openLog(path, 10);
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->Write("more than ten bytes\n").ok());
  std::string keep = dir / "keep.txt";
  ASSERT_EQ(::link(path.c_str(), keep.c_str()), 0);
  auto w = (*log)->Write("next\n");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(),
            "truncating " + path + ": a file with more than one link, not followed");
  EXPECT_EQ(readFile(keep), "more than ten bytes\n");
}

TEST(LogFileTest, ConcurrentLinesStayWhole) {
  TempDir dir;
  std::string path = dir / "agent.log";
  auto opened = OpenLog(path);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<LogFile> log = *opened;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([log, t] {
      std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; i++) (void)log->Write(line);
    });
  }
  for (auto& t : threads) t.join();
  std::string text = readFile(path);
  auto lines = base::Lines(text);
  ASSERT_EQ(lines.size(), 1600u);
  for (auto l : lines) {
    ASSERT_EQ(l.size(), 100u);
    EXPECT_EQ(l.find_first_not_of(l[0]), std::string_view::npos);
  }
}

}  // namespace
}  // namespace orvel::store
