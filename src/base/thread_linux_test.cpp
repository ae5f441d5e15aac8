// The names as the system shows them to top -H and debuggers: /proc/self/task/*/comm.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "base/thread.h"

namespace orvel::base {
namespace {

// A multiset counts threads that share a name separately.
std::multiset<std::string> taskNames() {
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string line;
    // A thread that ends during the listing has no readable name and is skipped.
    if (std::getline(f, line)) names.insert(line);
  }
  return names;
}

TEST(ThreadLinuxTest, NamesShowInTheProcessTaskList) {
  std::promise<void> named1, named2, release;
  std::shared_future<void> gate = release.get_future().share();
  std::thread a = NamedThread("projects", [&, gate] {
    named1.set_value();
    gate.wait();
  });
  TaskThread control("control");
  control.Post([&, gate] {
    named2.set_value();
    gate.wait();
  });
  // A thread names itself before its function runs, so after both waits both names are set, and
  // the gate keeps the threads alive to be listed.
  named1.get_future().wait();
  named2.get_future().wait();
  std::multiset<std::string> names = taskNames();
  // Must come before the joins, which would otherwise wait forever.
  release.set_value();
  a.join();
  control.Stop();
  EXPECT_EQ(names.count("projects"), 1u);
  EXPECT_EQ(names.count("control"), 1u);
}

}  // namespace
}  // namespace orvel::base
