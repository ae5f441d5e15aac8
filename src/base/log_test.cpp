/*
 * Checks a logger's output through a function sink that gathers each line into a vector. The tests
 * cover the time stamp and closing newline, the escaping of line breaks inside arguments, and
 * lines written from several threads at once. The sink copies each line into a string, so the
 * checks do not depend on how long the logger keeps its buffer.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::base {
namespace {

TEST(Logger, StampsEachLineAndAddsOneNewline) {
  // The expected stamps are in UTC, so the zone is pinned; tzset makes the C library take up the
  // new value.
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<std::string> lines;
  Logger log = Logger::ToFunction([&](std::string_view l) { lines.emplace_back(l); },
                                  [] { return FromUnix(1797273819); });
  log.Printf("games: {} running", 2);
  log.Print("already ends\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026/12/14 18:43:39 games: 2 running\n");
  EXPECT_EQ(lines[1], "2026/12/14 18:43:39 already ends\n");
  Logger discard;
  EXPECT_TRUE(discard.discards());
  discard.Print("nothing");
}

TEST(Logger, AMessageIsAlwaysOneLine) {
  std::vector<std::string> lines;
  Logger log = Logger::ToFunction([&](std::string_view l) { lines.emplace_back(l); });
  log.Printf("remote: {} not done: {}", "x\nremote: session opened", "because\r\nmore");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
  EXPECT_NE(lines[0].find("remote: x\\nremote: session opened not done: because\\r\\nmore\n"),
            std::string::npos)
      << lines[0];
}

TEST(Logger, ConcurrentLinesStayWhole) {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger log = Logger::ToFunction([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([log, t] {
      for (int i = 0; i < 100; i++) log.Printf("thread {} line {}", t, i);
    });
  }
  // After the joins no thread writes to lines any more, so it is read below without mu.
  for (auto& t : ts) t.join();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

}  // namespace
}  // namespace orvel::base
