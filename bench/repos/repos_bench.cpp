// Scan of a generated home folder, and the changes count on a large working tree next to
// `git status --porcelain` on the same tree in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

#include "base/process.h"
#include "repos/detail.h"
#include "repos/repos.h"

namespace {

using namespace orvel;

std::string g_root;  // the fixture folder, removed at exit

void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> gitEnv() {
  return {"HOME=" + g_root,           "GIT_CONFIG_NOSYSTEM=1",
          "GIT_AUTHOR_NAME=Bench",    "GIT_AUTHOR_EMAIL=b@example.com",
          "GIT_COMMITTER_NAME=Bench", "GIT_COMMITTER_EMAIL=b@example.com",
          "GIT_OPTIONAL_LOCKS=0",     "LC_ALL=C"};
}

base::ProcessResult run(std::vector<std::string> argv) {
  base::ProcessOptions o;
  o.argv = std::move(argv);
  o.extraEnv = gitEnv();
  o.mergeStderr = true;
  auto r = base::RunProcess(base::Context::Background(), o);
  if (!r.err.ok()) {
    std::cerr << "fixture: " << o.argv[0] << " " << (o.argv.size() > 3 ? o.argv[3] : "") << ": "
              << r.err.message() << "\n"
              << r.output;
    std::exit(1);
  }
  return r;
}

void git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  run(std::move(argv));
}

// Files spread over folders of 100, aged so that the index written next is newer.
void fill(const std::string& dir, int files) {
  for (int i = 0; i < files; i++) {
    writeFile(dir + "/src" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
              "line " + std::to_string(i) + "\n");
  }
  run({"find", dir, "-path", dir + "/.git", "-prune", "-o", "-exec", "touch", "-h", "-d",
       "2020-01-01 00:00:00", "{}", "+"});
}

void commitAll(const std::string& dir) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "fixture"});
}

std::string g_home, g_big, g_tags;

bool g_keep = false;

// ORVEL_REPOS_BENCH_DIR names a folder to build the fixture in once and keep (for profiling).
void makeFixture() {
  if (const char* keep = std::getenv("ORVEL_REPOS_BENCH_DIR"); keep && *keep) {
    g_root = keep;
    g_keep = true;
    g_home = g_root + "/home";
    g_big = g_root + "/big";
    g_tags = g_root + "/tags";
    if (std::filesystem::exists(g_root + "/done")) return;
    std::filesystem::create_directories(g_root);
  } else {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "orvel-repos-bench-XXXXXX").string();
    g_root = ::mkdtemp(tmpl.data());
    g_home = g_root + "/home";
  }

  // A small repository copied into a few hundred projects, with folders that are never entered.
  std::string small = g_root + "/small";
  git(g_root, {"init", "-q", "-b", "main", small});
  fill(small, 30);
  commitAll(small);
  // Three large ones with 10 000 tracked files and untracked noise.
  std::string large = g_root + "/large";
  git(g_root, {"init", "-q", "-b", "main", large});
  fill(large, 10000);
  writeFile(large + "/.gitignore", "build/\n");
  commitAll(large);
  for (int i = 0; i < 200; i++) writeFile(large + "/build/obj" + std::to_string(i), "o");
  for (int i = 0; i < 20; i++) writeFile(large + "/notes/n" + std::to_string(i), "n");
  for (int i = 0; i < 300; i++) {
    std::string dst =
        g_home + "/work/group" + std::to_string(i % 10) + "/project" + std::to_string(i);
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    run({"cp", "-a", small, dst});
    if (i % 25 == 0) {
      writeFile(dst + "/node_modules/pkg/index.js", "x");
      writeFile(dst + "/scratch.txt", "untracked");
    }
  }
  for (int i = 0; i < 3; i++) run({"cp", "-a", large, g_home + "/big" + std::to_string(i)});
  for (int i = 0; i < 2000; i++) {
    writeFile(g_home + "/Documents/folder" + std::to_string(i / 50) + "/doc" + std::to_string(i),
              "d");
  }

  // The big working tree: 49 500 files in 495 folders, within the default entry limit.
  g_big = g_root + "/big";
  git(g_root, {"init", "-q", "-b", "main", g_big});
  fill(g_big, 49500);
  commitAll(g_big);
  writeFile(g_big + "/src7/file700.txt", "modified\n");
  writeFile(g_big + "/untracked.txt", "u");

  // A repository whose packed-refs holds a million tags (about 86 MB) beside its branch.
  g_tags = g_root + "/tags";
  git(g_root, {"init", "-q", "-b", "main", g_tags});
  fill(g_tags, 10);
  commitAll(g_tags);
  git(g_tags, {"pack-refs", "--all"});
  std::string head = run({"git", "-C", g_tags, "rev-parse", "HEAD"}).output.substr(0, 40);
  std::ofstream packed(g_tags + "/.git/packed-refs", std::ios::binary | std::ios::app);
  for (int i = 0; i < 1000000; i++) {
    packed << head << " refs/tags/release-" << 1000000 + i << "-build\n^" << head << "\n";
  }
  packed.close();
  if (g_keep) writeFile(g_root + "/done", "");
}

void BM_Scan(benchmark::State& state) {
  repos::Scanner s = repos::NewScanner({{g_home, 6}});
  std::size_t n = 0;
  for (auto _ : state) {
    auto rs = s.Scan(base::Context::Background());
    if (!rs.ok()) state.SkipWithError(rs.error().message().c_str());
    n = rs.ok() ? rs->size() : 0;
  }
  state.counters["repos"] = static_cast<double>(n);
}

// The summary of the repository of a million packed tags; "peak_MiB" is the process's peak
// resident size after the runs (the fixture's own writing included).
void BM_ReadRepoManyTags(benchmark::State& state) {
  repos::Limits lim;
  for (auto _ : state) {
    auto r = repos::detail::readRepo(base::Context::Background(), g_tags, lim);
    if (!r.ok() || r->Branch != "main") state.SkipWithError("no summary");
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

// How long the same summary takes to end once its context is cancelled 20 ms in.
void BM_CancelManyTags(benchmark::State& state) {
  repos::Limits lim;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::chrono::steady_clock::time_point cancelled;
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancelled = std::chrono::steady_clock::now();
      cancel();
    });
    auto r = repos::detail::readRepo(ctx, g_tags, lim);
    auto done = std::chrono::steady_clock::now();
    t.join();
    benchmark::DoNotOptimize(r);
    state.SetIterationTime(std::chrono::duration<double>(
                               std::max(done - cancelled, std::chrono::steady_clock::duration{}))
                               .count());
  }
}

void countDirty(benchmark::State& state, int helpers) {
  repos::Limits lim;
  std::int64_t got = -1;
  for (auto _ : state) {
    auto c = repos::detail::countDirty(base::Context::Background(), g_big, g_big + "/.git", false,
                                       lim, helpers);
    got = c.value_or(-1);
  }
  if (got != 2) state.SkipWithError(("unexpected count " + std::to_string(got)).c_str());
  state.counters["dirty"] = static_cast<double>(got);
}

void BM_CountDirty(benchmark::State& state) { countDirty(state, -1); }

// Without the helper threads that read folders and file details ahead of the walk.
void BM_CountDirtyOneThread(benchmark::State& state) { countDirty(state, 0); }

void BM_GitStatus(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run({"git", "-C", g_big, "status", "--porcelain"});
    benchmark::DoNotOptimize(r.output);
  }
}

// The same with git's parallel stat calls turned off: one thread, as our count runs.
void BM_GitStatusOneThread(benchmark::State& state) {
  for (auto _ : state) {
    auto r = run({"git", "-C", g_big, "-c", "core.preloadIndex=false", "status", "--porcelain"});
    benchmark::DoNotOptimize(r.output);
  }
}

// Wall-clock time throughout: git runs in a child process and the count partly on helper
// threads, neither of which the calling thread's CPU time sees.
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_ReadRepoManyTags)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CancelManyTags)->Unit(benchmark::kMicrosecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_CountDirty)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_CountDirtyOneThread)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_GitStatusOneThread)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// Prints the ratio of git status to our count once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_GitStatus", "BM_CountDirty"},
        {"BM_GitStatusOneThread", "BM_CountDirtyOneThread"}};
    for (const auto& [g, ours] : pairs) {
      if (times_.count(ours) && times_.count(g)) {
        std::cout << g << " / " << ours << ": " << times_[g] / times_[ours] << "x\n";
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  makeFixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_keep) std::filesystem::remove_all(g_root, ec);
  return 0;
}
