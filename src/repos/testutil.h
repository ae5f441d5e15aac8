// Test helpers: temporary folders and repositories built with the real git command.
#pragma once

#include "base/testing/temp_dir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace orvel::repos::testing {

using TempDir = base::testing::TempDir;

inline void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sets a file's modification time to this many seconds in the past (without following links).
inline void age(const std::string& path, int seconds) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ::lutimes(path.c_str(), tv);
}

// Runs git with a private HOME, no system configuration and a fixed identity. Commit times
// advance one minute per commit from a fixed start, so histories are ordered and repeatable.
class Git {
 public:
  explicit Git(std::string home) : home_(std::move(home)) {}

  std::string run(const std::string& dir, std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
    return run(dir, std::move(args), std::move(env), true);
  }
  // Runs git where a failure is expected (a merge that stops on a conflict).
  std::string runMayFail(const std::string& dir, std::vector<std::string> args) {
    return run(dir, std::move(args), {}, false);
  }

  std::string run(const std::string& dir, std::vector<std::string> args,
                  std::vector<std::string> env, bool mustSucceed) {
    base::ProcessOptions o;
    o.argv = {"git", "-C", dir};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.mergeStderr = true;
    o.extraEnv = {"HOME=" + home_,
                  "XDG_CONFIG_HOME=" + home_ + "/.config",
                  "GIT_CONFIG_NOSYSTEM=1",
                  "GIT_AUTHOR_NAME=Test Author",
                  "GIT_AUTHOR_EMAIL=author@example.com",
                  "GIT_COMMITTER_NAME=Test Committer",
                  "GIT_COMMITTER_EMAIL=committer@example.com",
                  "GIT_OPTIONAL_LOCKS=0",
                  "GIT_TERMINAL_PROMPT=0",
                  "LC_ALL=C"};
    std::string date = fmt::format("@{} +0000", time_);
    o.extraEnv.push_back("GIT_AUTHOR_DATE=" + date);
    o.extraEnv.push_back("GIT_COMMITTER_DATE=" + date);
    for (auto& e : env) o.extraEnv.push_back(e);
    auto r = base::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r.err.ok() || !mustSucceed)
        << "git " << base::Join(args, " ") << " in " << dir << ": " << r.err.message() << "\n"
        << r.output;
    return r.output;
  }

  // Runs git and gives its output without the final newline.
  std::string out(const std::string& dir, std::vector<std::string> args) {
    std::string s = run(dir, std::move(args));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  void init(const std::string& dir) {
    std::filesystem::create_directories(dir);
    run(dir, {"init", "-q", "-b", "main"});
  }

  // Stages everything and commits; gives the new commit's id.
  std::string commit(const std::string& dir, const std::string& message) {
    run(dir, {"add", "-A"});
    time_ += 60;
    run(dir, {"commit", "-q", "--allow-empty", "-m", message});
    return out(dir, {"rev-parse", "HEAD"});
  }

  // The number of paths git lists as differing between the working tree and the index.
  std::int64_t worktreeChanges(const std::string& dir) {
    std::string s = run(dir, {"status", "--porcelain=v1", "--untracked-files=all", "--ignored=no"});
    std::int64_t n = 0;
    for (auto line : base::Lines(s)) {
      if (line.size() >= 2 && line[1] != ' ') n++;
    }
    return n;
  }

  std::int64_t& clock() { return time_; }
  const std::string& home() const { return home_; }

 private:
  std::string home_;
  std::int64_t time_ = 1700000000;
};

}  // namespace orvel::repos::testing
