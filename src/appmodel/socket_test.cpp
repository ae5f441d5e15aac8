#include "appmodel/socket.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "appmodel/test_util.h"
#include "base/fd.h"
#include "base/testing/fake_clock.h"

namespace orvel::appmodel {
namespace {

using base::testing::FakeClock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TempDir;

TEST(Request, Line) {
  struct Case {
    Request req;
    std::string want;
  };
  for (const Case& c : {
           Case{{true, "1.0", "/x"}, "quit\n"},
           Case{{true, "", ""}, "quit\n"},
           Case{{false, "abc1234", "/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent"},
                "show abc1234\t/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent\n"},
           Case{{false, "1\n2\t3", "/a\tb\nc"}, "show 1 2 3\t/a b c\n"},
           Case{{false, "", ""}, "show \t\n"},
       }) {
    EXPECT_EQ(c.req.line(), c.want);
  }
}

TEST(Request, Parse) {
  struct Case {
    std::string line;
    bool ok;
    Request want;
  };
  for (const Case& c : {
           Case{"quit\n", true, {true, "", ""}},
           Case{"quit\r\n\r\n", true, {true, "", ""}},
           Case{"show 1.2\t/p\r\n", true, {false, "1.2", "/p"}},
           Case{"show 1.2 beta\n", true, {false, "1.2 beta", ""}},  // no TAB: all version
           Case{"show a\tb\tc\n", true, {false, "a", "b\tc"}},      // split at the first TAB
           Case{"show \n", true, {false, "", ""}},
           Case{"show\n", false, {}},
           Case{"QUIT\n", false, {}},
           Case{"quit now\n", false, {}},
           Case{"hello", false, {}},
           Case{"", false, {}},
       }) {
    base::Result<Request> r = parseRequest(c.line);
    ASSERT_EQ(r.ok(), c.ok) << base::Quote(c.line);
    if (!c.ok) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith("unknown request \""));
      continue;
    }
    EXPECT_EQ(r->Quit, c.want.Quit);
    EXPECT_EQ(r->Version, c.want.Version) << base::Quote(c.line);
    EXPECT_EQ(r->Program, c.want.Program) << base::Quote(c.line);
  }
  EXPECT_EQ(parseRequest("QUIT\r\n").error().message(), "unknown request \"QUIT\"");
}

TEST(Decide, Table) {
  const std::string prog = "/Applications/Orvel Agent.app/Contents/MacOS/OrvelAgent";
  struct Case {
    Request req;
    const char* want;
  };
  for (const Case& c : {
           Case{{false, "v1", prog}, "ok"},
           Case{{false, "v1", "/Applications//Orvel Agent.app/./Contents/MacOS/OrvelAgent"}, "ok"},
           Case{{false, "v2", prog}, "bye"},
           Case{{false, "v1", "/Users/a/Downloads/Orvel Agent.app/Contents/MacOS/OrvelAgent"},
                "bye"},
           Case{{true, "v1", prog}, "bye"},
           Case{{true, "", ""}, "bye"},
       }) {
    EXPECT_EQ(Decide(c.req, "v1", prog), c.want) << c.req.line();
  }
}

// Collects log lines from the serving threads.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

base::Fd connectRaw(const std::string& dir) {
  ::signal(SIGPIPE, SIG_IGN);  // the server may close while we still write
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = SocketPath(dir);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

std::string readAll(base::Fd fd) {
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A raw client: connects, sends `data`, optionally half-closes, and returns all it reads.
std::string rawExchange(const std::string& dir, std::string_view data, bool halfClose) {
  base::Fd fd = connectRaw(dir);
  if (fd.get() < 0) return "<connect failed>";
  if (!data.empty()) (void)!::write(fd.get(), data.data(), data.size());
  if (halfClose) ::shutdown(fd.get(), SHUT_WR);
  return readAll(std::move(fd));
}

TEST(Listen, ServesRequestsOverARealSocket) {
  TempDir tmp;
  testing::writeFile(SocketPath(tmp.path()), "stale");  // left by an earlier run
  Log log;
  std::mutex mu;
  std::vector<std::string> seen;
  auto l = Listen(
      tmp.path(),
      [&](const Request& r) {
        std::lock_guard<std::mutex> g(mu);
        seen.push_back(r.line());
        return Decide(r, "v1", "/A/Orvel Agent.app/Contents/MacOS/OrvelAgent");
      },
      log.func());
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_EQ(testing::modeOf(SocketPath(tmp.path())) & 0777, 0600u);

  base::Result<Reply> r =
      Ask(tmp.path(), {false, "v1", "/A//Orvel Agent.app/Contents/MacOS/OrvelAgent"}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "ok");
  r = Ask(tmp.path(), {true, "", ""}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "bye");

  // Several at once, each on its own connection.
  std::vector<std::thread> clients;
  std::atomic<int> byes{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      base::Result<Reply> a = Ask(tmp.path(), {false, fmt::format("v{}", i + 2), "/x"}, {});
      if (a.ok() && *a == "bye") ++byes;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(byes.load(), 8);
  EXPECT_EQ(
      rawExchange(tmp.path(), "show v1\t/A/Orvel Agent.app/Contents/MacOS/OrvelAgent\r\n", false),
      "ok\n");
  (*l)->Close();
  EXPECT_EQ(seen.size(), 11u);
  EXPECT_THAT(log.get(), IsEmpty());
}

TEST(Listen, BadRequestsNeverReachTheHandler) {
  TempDir tmp;
  Log log;
  std::atomic<int> calls{0};
  auto l = Listen(
      tmp.path(),
      [&](const Request&) {
        ++calls;
        return Reply(ReplyOK);
      },
      log.func(), std::chrono::milliseconds(50));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(rawExchange(tmp.path(), "hello\n", false), "");
  EXPECT_EQ(rawExchange(tmp.path(), "show v1", true), "");  // closed before the line feed
  EXPECT_EQ(rawExchange(tmp.path(), "", false), "");        // silent: dropped at the deadline
  EXPECT_EQ(rawExchange(tmp.path(), std::string(5000, 'a'), false), "");  // no end in sight
  (*l)->Close();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_THAT(log.get(),
              ElementsAre("socket: unknown request \"hello\"",
                          "socket: reading a request: connection closed before the end of the line",
                          "socket: reading a request: i/o timeout",
                          "socket: reading a request: line too long"));
}

TEST(Listen, CloseEndsConnectionsStillWaiting) {
  TempDir tmp;
  Log log;
  auto l = Listen(
      tmp.path(), [](const Request&) { return Reply(ReplyOK); }, log.func());
  ASSERT_TRUE(l.ok());
  base::Fd silent = connectRaw(tmp.path());
  ASSERT_GE(silent.get(), 0);
  // Connections are taken in order: once this one is answered, the silent one is being served.
  ASSERT_TRUE(Ask(tmp.path(), {true, "", ""}, {}).ok());
  (*l)->Close();  // does not wait out the 5-second deadline of the silent client
  EXPECT_EQ(readAll(std::move(silent)), "");
  EXPECT_THAT(log.get(), IsEmpty());
}

TEST(Listen, WhileEverySlotIsTakenNewcomersWaitForOne) {
  TempDir tmp;
  Log log;
  // No deadline in sight: only a client that goes frees a slot.
  auto l = Listen(
      tmp.path(), [](const Request&) { return Reply(ReplyOK); }, log.func(), std::chrono::hours(1),
      std::chrono::hours(1));
  ASSERT_TRUE(l.ok());
  std::vector<base::Fd> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(connectRaw(tmp.path()));
  auto shown = std::async(std::launch::async, [&] {
    return rawExchange(tmp.path(), "show v1\t/p\n", false);  // one attempt, no retry
  });
  // Time for the listener to take the first ones; the newcomer is neither answered nor closed.
  EXPECT_EQ(shown.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  idle.pop_back();                 // one client goes
  EXPECT_EQ(shown.get(), "ok\n");  // served as soon as its slot freed
  idle.clear();
  (*l)->Close();
  for (const auto& line : log.get()) EXPECT_THAT(line, Not(HasSubstr("turned away")));
}

TEST(Listen, ClientsThatSendNothingCannotHoldTheSlots) {
  TempDir tmp;
  Log log;
  auto l = Listen(
      tmp.path(), [](const Request&) { return Reply(ReplyOK); }, log.func(),
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  ASSERT_TRUE(l.ok());
  std::vector<base::Fd> idle;
  for (std::size_t i = 0; i < kMaxConnections; ++i) idle.push_back(connectRaw(tmp.path()));
  base::Result<Reply> r = Ask(tmp.path(), {false, "v1", "/p"}, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "ok");
  for (base::Fd& fd : idle) EXPECT_EQ(readAll(std::move(fd)), "");  // dropped at the deadline
  (*l)->Close();
  auto lines = log.get();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "socket: reading a request: i/o timeout"),
            static_cast<long>(kMaxConnections));
}

TEST(Listen, TwoHundredRequestsAtOnceAreAllAnswered) {
  TempDir tmp;
  Log log;
  std::atomic<int> served{0};
  auto l = Listen(
      tmp.path(),
      [&](const Request&) {
        ++served;
        return Reply(ReplyOK);
      },
      log.func());
  ASSERT_TRUE(l.ok());
  std::vector<std::future<base::Result<Reply>>> asks;
  for (int i = 0; i < 200; ++i) {
    asks.push_back(std::async(std::launch::async, [&] {
      return Ask(tmp.path(), {false, "v1", "/p"}, std::chrono::seconds(20));
    }));
  }
  int answered = 0;
  for (auto& a : asks) {
    base::Result<Reply> r = a.get();
    if (r.ok() && *r == "ok") answered++;
  }
  (*l)->Close();
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(served.load(), 200);
  EXPECT_THAT(log.get(), IsEmpty());
}

TEST(Listen, AThreadThatCannotStartCostsOneConnectionOnly) {
  TempDir tmp;
  Log log;
  auto l = Listen(
      tmp.path(), [](const Request&) { return Reply(ReplyBye); }, log.func());
  ASSERT_TRUE(l.ok());
  std::atomic<int> refused{0};
  detail::beforeThreadStart() = [&] {
    if (refused++ < 3) throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rawExchange(tmp.path(), "quit\n", false), "");
  base::Result<Reply> r = Ask(tmp.path(), {true, "", ""}, {});
  detail::beforeThreadStart() = {};
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "bye");
  (*l)->Close();
  ASSERT_FALSE(log.get().empty());
  EXPECT_THAT(log.get()[0],
              HasSubstr("socket: turned away 1 connection(s) (cannot start a thread"));
  EXPECT_EQ(log.get().size(), 1u);
}

TEST(Listen, RefusesOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process as another user";
  TempDir tmp;
  Log log;
  std::atomic<int> calls{0};
  auto l = Listen(
      tmp.path(),
      [&](const Request&) {
        ++calls;
        return Reply(ReplyBye);
      },
      log.func());
  ASSERT_TRUE(l.ok());
  // Open the way on disk, as a looser state folder would; the peer check still holds.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(SocketPath(tmp.path()).c_str(), 0666);
  std::string path = SocketPath(tmp.path());
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The listener may close before the request is written; that is a refusal too.
    ::signal(SIGPIPE, SIG_IGN);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)!::write(fd, "quit\n", 5);
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n <= 0 ? 0 : 4);  // closed (or reset) without an answer
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  (*l)->Close();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_THAT(log.get(), ElementsAre("socket: refusing a connection from another user (65534)"));
}

TEST(Listen, Failure) {
  TempDir tmp;
  auto l = Listen(tmp / "missing", [](const Request&) { return Reply(ReplyOK); }, {});
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(),
            "listening on " + (tmp / "missing/agent.sock") + ": No such file or directory");
}

TEST(Ask, TimeoutZeroMakesOneAttempt) {
  TempDir tmp;
  FakeClock clock;
  base::Result<Reply> r = Ask(tmp.path(), {true, "", ""}, {}, clock.Func(), clock.SleepFn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "connecting to " + SocketPath(tmp.path()) + ": No such file or directory");
  EXPECT_THAT(clock.Sleeps(), IsEmpty());
}

TEST(Ask, RetriesUntilTheTimeout) {
  TempDir tmp;
  FakeClock clock;
  base::Result<Reply> r =
      Ask(tmp.path(), {true, "", ""}, std::chrono::seconds(1), clock.Func(), clock.SleepFn());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(5, std::chrono::milliseconds(200)));

  // The running copy starts listening meanwhile.
  FakeClock later;
  std::unique_ptr<Listener> l;
  later.onSleep = [&] {
    if (later.Sleeps().size() == 2) {
      l = std::move(Listen(tmp.path(), [](const Request&) { return Reply(ReplyBye); }, {}).value());
    }
  };
  r = Ask(tmp.path(), {true, "", ""}, std::chrono::seconds(3), later.Func(), later.SleepFn());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "bye");
  EXPECT_EQ(later.Sleeps().size(), 2u);
}

TEST(Ask, AnyOtherAnswerIsAnError) {
  TempDir tmp;
  auto l = Listen(tmp.path(), [](const Request&) { return Reply("maybe"); }, {});
  ASSERT_TRUE(l.ok());
  base::Result<Reply> r = Ask(tmp.path(), {false, "v", "/p"}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected answer \"maybe\\n\"");
}

}  // namespace
}  // namespace orvel::appmodel
