#include "service/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/testing/fake_clock.h"
#include "service/test_util.h"

namespace orvel::service {
namespace {

using base::testing::FakeClock;
using testing::TempDir;

// A child process that holds the lock on dir/agent.lock until told to let go. Only system calls
// run in the child.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& dir) {
    std::string path = dir + "/agent.lock";
    auto to = base::MakePipe(), from = base::MakePipe();
    if (!to.ok() || !from.ok()) return;
    toChild_ = std::move(*to);
    fromChild_ = std::move(*from);
    pid_ = ::fork();
    if (pid_ == 0) {
      base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
      char ok = (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ? 'L' : 'F';
      (void)!::write(fromChild_.write.get(), &ok, 1);
      char c;
      (void)!::read(toChild_.read.get(), &c, 1);  // "let go"
      fd.reset();
      (void)!::write(fromChild_.write.get(), "R", 1);
      (void)!::read(toChild_.read.get(), &c, 1);  // "exit"
      ::_exit(0);
    }
    char c = 0;
    (void)!::read(fromChild_.read.get(), &c, 1);
    locked_ = c == 'L';
  }
  ~OtherProcess() {
    if (pid_ > 0) {
      (void)!::write(toChild_.write.get(), "xx", 2);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool locked() const { return locked_; }
  // Returns once the child has closed its lock file.
  void release() {
    (void)!::write(toChild_.write.get(), "g", 1);
    char c;
    (void)!::read(fromChild_.read.get(), &c, 1);
  }

 private:
  base::Pipe toChild_, fromChild_;
  pid_t pid_ = -1;
  bool locked_ = false;
};

// Whether another process can take the lock right now.
bool otherProcessCanLock(const std::string& dir) {
  OtherProcess p(dir);
  return p.locked();
}

class Lock : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseLock(); }
  TempDir tmp;
};

TEST_F(Lock, HeldUntilReleased) {
  base::Result<bool> r = SingleInstance(tmp.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(testing::modeOf(tmp / "agent.lock"), 0600u);
  EXPECT_EQ(testing::readFile(tmp / "agent.lock"), "");

  // A second open file of the same process is another holder: refused as held, no error.
  r = SingleInstance(tmp.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_FALSE(otherProcessCanLock(tmp.path()));

  ReleaseLock();
  EXPECT_TRUE(otherProcessCanLock(tmp.path()));
  r = SingleInstance(tmp.path());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST_F(Lock, MissingFolderIsAnError) {
  base::Result<bool> r = SingleInstance(tmp / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "opening the lock file: No such file or directory");
}

// A link is never followed to lock (or create) some other file; a FIFO is refused, not waited on.
TEST_F(Lock, RefusesALinkOrAFifo) {
  std::string path = tmp / "agent.lock";
  std::string target = tmp / "elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  base::Result<bool> r = SingleInstance(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "opening the lock file: " + path + ": a symbolic link, not followed");
  EXPECT_NE(::access(target.c_str(), F_OK), 0);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  r = SingleInstance(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "opening the lock file: " + path + ": not a regular file");
}

TEST_F(Lock, HeldByAnotherProcess) {
  OtherProcess other(tmp.path());
  ASSERT_TRUE(other.locked());
  base::Result<bool> r = SingleInstance(tmp.path());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(Lock, WaitTakesTheLockOnceTheOtherLetsGo) {
  OtherProcess other(tmp.path());
  ASSERT_TRUE(other.locked());
  FakeClock clock;
  clock.onSleep = [&] {
    if (clock.Sleeps().size() == 4) other.release();  // freed after one second
  };
  base::Result<bool> r =
      SingleInstanceWait(tmp.path(), std::chrono::seconds(10), clock.Func(), clock.SleepFn());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  // Taken at the first try after the release.
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(4, std::chrono::milliseconds(250)));
}

TEST_F(Lock, WaitGivesUpAtTheDeadline) {
  OtherProcess other(tmp.path());
  ASSERT_TRUE(other.locked());
  struct Case {
    base::Duration wait;
    std::size_t sleeps;
  };
  for (Case c : {Case{base::Duration(0), 0}, Case{std::chrono::seconds(1), 4},
                 Case{std::chrono::milliseconds(300), 2}}) {
    FakeClock clock;
    base::Result<bool> r = SingleInstanceWait(tmp.path(), c.wait, clock.Func(), clock.SleepFn());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_EQ(clock.Sleeps().size(), c.sleeps) << base::FormatDuration(c.wait);
  }
}

TEST_F(Lock, WaitReturnsAnErrorAtOnce) {
  FakeClock clock;
  base::Result<bool> r =
      SingleInstanceWait(tmp / "missing", std::chrono::seconds(5), clock.Func(), clock.SleepFn());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(clock.Sleeps().empty());
}

}  // namespace
}  // namespace orvel::service
