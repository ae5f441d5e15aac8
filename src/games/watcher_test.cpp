#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "games/games.h"
#include "games/test_util.h"

extern char** environ;

namespace orvel::games {
namespace {

using testing::ManifestText;
using testing::TempDir;
using namespace std::chrono_literals;

class FakeLister : public ProcessLister {
 public:
  std::map<std::int32_t, std::string> procs;
  std::vector<std::int32_t> asked;
  base::Error listErr;
  std::function<void()> onPath;
  bool reversed = false;  // the ids newest first, with one twice

  base::Result<std::vector<std::int32_t>> Pids(const base::Context&) override {
    if (listErr) return listErr;
    std::vector<std::int32_t> out;
    for (auto& [pid, path] : procs) out.push_back(pid);
    if (reversed && !out.empty()) {
      std::reverse(out.begin(), out.end());
      out.push_back(out.front());
    }
    return out;
  }
  base::Result<std::string> Path(std::int32_t pid) override {
    asked.push_back(pid);
    if (onPath) onPath();
    auto it = procs.find(pid);
    if (it == procs.end() || it->second.empty()) return base::FromErrno(ESRCH);
    return it->second;
  }
};

std::vector<std::string> keys(const std::vector<Game>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.Key);
  return out;
}

struct Fixture {
  TempDir d;
  std::shared_ptr<FakeLister> lister = std::make_shared<FakeLister>();
  base::Time now = base::FromUnix(1700000000);
  std::string steam = d.Mkdir("Steam");
  std::string epic = d.Mkdir("Manifests");

  Watcher make() {
    // The clock captures this, so the fixture must outlive the watcher and stay where it is.
    // Adding to now moves the watcher's time with no waiting.
    return Watcher({lister, steam, epic, [this] { return now; }});
  }
};

TEST(Watcher, RemembersPathsWhileProcessesLive) {
  Fixture f;
  f.d.Write("Steam/steamapps/appmanifest_570.acf", ManifestText(570, "Dota 2", "dota 2 beta"));
  f.lister->procs = {{1, "/sbin/launchd"},
                     {40, f.steam + "/steamapps/common/dota 2 beta/game/dota2"},
                     {41, f.steam + "/steamapps/common/dota 2 beta/game/helper"},
                     {50, ""}};
  auto w = f.make();
  auto got = w.Running(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Two processes run from the same install folder, yet the game is reported once.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (Game{"steam:570", "Dota 2", "steam", 570}));
  EXPECT_EQ(f.lister->asked, (std::vector<std::int32_t>{1, 40, 41, 50}));

  // Known ids are not asked again, even one whose path could not be read; a new one is; an id
  // that went away is forgotten, so it is asked again when it comes back.
  f.lister->asked.clear();
  f.lister->procs.erase(40);
  f.lister->procs.erase(41);
  f.lister->procs[60] = "/Volumes/X/XboxGames/Halo/halo";
  // The Xbox game is recognised from its path alone; the fixture has no manifest for it.
  EXPECT_EQ(keys(*w.Running(base::Context::Background())), std::vector<std::string>{"xbox:halo"});
  EXPECT_EQ(f.lister->asked, std::vector<std::int32_t>{60});
  f.lister->asked.clear();
  f.lister->procs[40] = "/bin/sh";
  // Id 40 is now a shell, which matches no game, so the one result is still the game at id 60.
  EXPECT_TRUE(w.Running(base::Context::Background())->size() == 1);
  EXPECT_EQ(f.lister->asked, std::vector<std::int32_t>{40});
}

// A lister that gives its ids in another order (or one twice) gets the same answers, and every
// path is still asked once while its process lives.
TEST(Watcher, UnsortedListsGiveTheSameAnswers) {
  Fixture f;
  f.d.Write("Steam/steamapps/appmanifest_570.acf", ManifestText(570, "Dota 2", "dota 2 beta"));
  f.lister->procs = {{1, "/sbin/launchd"},
                     {40, f.steam + "/steamapps/common/dota 2 beta/game/dota2"},
                     {60, "/Volumes/X/XboxGames/Halo/halo"}};
  f.lister->reversed = true;
  auto w = f.make();
  for (int round = 0; round < 2; round++) {
    auto got = w.Running(base::Context::Background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> k = keys(*got);
    std::sort(k.begin(), k.end());
    EXPECT_EQ(k, (std::vector<std::string>{"steam:570", "xbox:halo"})) << round;
  }
  std::vector<std::int32_t> asked = f.lister->asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::int32_t>{1, 40, 60}));
}

TEST(Watcher, FailuresAndCancellation) {
  Fixture f;
  auto w = f.make();
  f.lister->listErr = base::Errorf("listing processes: boom");
  auto got = w.Running(base::Context::Background());
  EXPECT_EQ(got.error().message(), "listing processes: boom");

  f.lister->listErr = {};
  f.lister->procs = {{1, "/a"}, {2, "/b"}, {3, "/c"}};
  auto [ctx, cancelFn] = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel = cancelFn;
  // The first lookup cancels the context. Id 1 is still stored, and the check before the lookup of
  // id 2 ends the walk, so asked holds just 1.
  f.lister->onPath = [cancel] { cancel(); };
  got = w.Running(ctx);
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
  EXPECT_EQ(f.lister->asked, std::vector<std::int32_t>{1});
}

TEST(Watcher, RebuildsRulesEveryHalfHour) {
  Fixture f;
  f.d.Write("Steam/steamapps/appmanifest_1.acf", ManifestText(1, "One", "one"));
  f.d.Write("Manifests/a.item", R"({"DisplayName":"Hades","InstallLocation":"/G/Hades"})");
  auto w = f.make();
  // This first call builds the rules at the starting time, and the half hour is counted from here.
  auto desc = w.Describe();
  EXPECT_EQ(desc.SteamLibraries, 1);
  EXPECT_EQ(desc.SteamGames, 1);
  EXPECT_EQ(desc.EpicGames, 1);

  // A second library and a second Epic game appear on disk.
  f.d.Write("Lib2/steamapps/appmanifest_2.acf", ManifestText(2, "Two", "two"));
  f.d.Write("Steam/steamapps/libraryfolders.vdf", "\"0\" { \"path\" \"" + (f.d / "Lib2") + "\" }");
  f.d.Write("Manifests/b.item", R"({"DisplayName":"Celeste","InstallLocation":"/G/Celeste"})");
  // 29 minutes is below the limit, so the old counts stay although the new files are on disk. One
  // more minute makes exactly 30, which is no longer below it, and the next call reads the folders
  // again.
  f.now += 29min;
  EXPECT_EQ(w.Describe().SteamLibraries, 1);
  EXPECT_EQ(w.SteamGames().size(), 1u);
  f.now += 1min;
  desc = w.Describe();
  EXPECT_EQ(desc.SteamLibraries, 2);
  EXPECT_EQ(desc.SteamGames, 2);
  EXPECT_EQ(desc.EpicGames, 2);
  f.lister->procs = {{7, "/G/Celeste/Celeste.app/Contents/MacOS/Celeste"}};
  EXPECT_EQ(keys(*w.Running(base::Context::Background())),
            std::vector<std::string>{"epic:celeste"});
}

TEST(Watcher, NoFolders) {
  // Empty folder names must give empty results, not errors. The empty clock is replaced by
  // base::Now in the constructor.
  auto w = Watcher({std::make_shared<FakeLister>(), "", "", {}});
  auto desc = w.Describe();
  EXPECT_EQ(desc.SteamLibraries + desc.SteamGames + desc.EpicGames, 0);
  EXPECT_TRUE(w.SteamGames().empty());
}

// Starts a copy of sleep at path; gives its process id.
pid_t startCopy(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The rules go by the executable's path, so the program has to be copied into the game folder;
  // starting /bin/sleep itself would match nothing.
  std::filesystem::copy_file("/bin/sleep", path);
  char arg0[] = "game";
  // Ten minutes of sleep outlasts the checks, and the process ends by itself if the test returns
  // before stopping it.
  char arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  // Waiting reaps the child, so its id has left the process table before the next check looks for
  // it.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(Watcher, FindsRealGameProcesses) {
  TempDir d;
  std::string steam = d.Mkdir("Steam");
  std::string epic = d.Mkdir("Manifests");
  // The app id and install folder are this run's own: other tests on the machine run games of
  // their own from libraries of their own, which the watcher reads as a real Steam would be.
  const int app = 4000000 + static_cast<int>(::getpid() % 1000000);
  const std::string key = "steam:" + std::to_string(app);
  const std::string installDir = "SleepyQuest" + std::to_string(app);
  d.Write("Steam/steamapps/appmanifest_" + std::to_string(app) + ".acf",
          ManifestText(app, "Sleepy Quest", installDir));
  std::string epicGame = d / "Epic/Drowsy";
  d.Write("Manifests/drowsy.item",
          R"({"DisplayName":"Drowsy","InstallLocation":")" + epicGame + R"("})");

  Watcher w({NewProcessLister(), steam, epic, {}});
  auto has = [&](const std::string& key) {
    auto got = w.Running(base::Context::Background());
    EXPECT_TRUE(got.ok()) << got.error().message();
    for (const auto& g : got.value_or({})) {
      if (g.Key == key) return true;
    }
    return false;
  };
  EXPECT_FALSE(has(key));

  pid_t a = startCopy(steam + "/steamapps/common/" + installDir + "/bin/sleepy");
  pid_t b = startCopy(epicGame + "/Binaries/drowsy");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  auto got = w.Running(base::Context::Background());
  ASSERT_TRUE(got.ok());
  std::vector<Game> ours;
  for (const auto& g : *got) {
    if (g.Key == key || g.Key == "epic:drowsy") ours.push_back(g);
  }
  std::sort(ours.begin(), ours.end(), [](const Game& x, const Game& y) { return x.Key > y.Key; });
  EXPECT_EQ(ours, (std::vector<Game>{{key, "Sleepy Quest", "steam", app},
                                     {"epic:drowsy", "Drowsy", "epic", 0}}));

  stop(a);
  EXPECT_FALSE(has(key));
  EXPECT_TRUE(has("epic:drowsy"));
  stop(b);
  EXPECT_FALSE(has("epic:drowsy"));
}

}  // namespace
}  // namespace orvel::games
