// Games run through Steam's launcher, seen on the real /proc: programs started with the command
// lines of Steam's launch chain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "games/detail.h"
#include "games/games.h"
#include "games/test_util.h"

extern char** environ;

namespace orvel::games {
namespace {

using testing::ManifestText;
using testing::TempDir;
using namespace std::chrono_literals;

// A process group started for one case: a marker process (bash holding Steam's launch command
// line) with, optionally, a game program under it, started as the launch wrapper starts it.
// Everything in the group is killed when it goes.
class Chain {
 public:
  // marker: the marker's arguments (empty: the game runs alone). game: the program to start
  // under it (a copy of sleep), with argv0 as its first argument, as Wine shows a game's path.
  Chain(const std::vector<std::string>& marker, const std::string& game,
        const std::string& argv0 = "game") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    hold = fds[1];
    std::string script = game.empty() ? "read x" : "(exec -a \"$GAME0\" \"$GAME\" 600) & read x";
    std::vector<std::string> argv =
        marker.empty() ? std::vector<std::string>{"bash", "-c", "exec -a \"$GAME0\" \"$GAME\" 600"}
                       : std::vector<std::string>{"bash", "-c", script};
    argv.insert(argv.end(), marker.begin(), marker.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    env.push_back("GAME=" + game);
    env.push_back("GAME0=" + argv0);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (posix_spawnp(&pid, "bash", &fa, &at, av.data(), ev.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(fds[0]);
    // A process just started may show no command line yet.
    for (int i = 0; i < 500 && pid > 0 && cmdline(pid).empty(); i++) {
      std::this_thread::sleep_for(10ms);
    }
    // Ready once the game program runs as itself (before that its path is bash's).
    if (!game.empty()) waitFor(game);
  }
  ~Chain() {
    if (hold >= 0) ::close(hold);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Ends the game program, leaving the marker process.
  void EndGame(const std::string& game) {
    for (pid_t p : withExe(game)) ::kill(p, SIGKILL);
    for (int i = 0; i < 500 && !withExe(game).empty(); i++) std::this_thread::sleep_for(10ms);
  }

  pid_t pid = -1;

 private:
  static std::vector<pid_t> withExe(const std::string& exe) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto n = base::ParseUint64(e.path().filename().string());
      if (!n) continue;
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path() / "exe", ec) == exe) {
        out.push_back(static_cast<pid_t>(*n));
      }
    }
    return out;
  }
  static std::string cmdline(pid_t p) {
    auto r = base::ReadFile("/proc/" + std::to_string(p) + "/cmdline", 1 << 20, {.head = true});
    return r.ok() ? *r : "";
  }
  static void waitFor(const std::string& exe) {
    for (int i = 0; i < 500 && withExe(exe).empty(); i++) std::this_thread::sleep_for(10ms);
  }
  int hold = -1;
};

std::string copySleep(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file("/bin/sleep", path);
  return path;
}

// The real process list, cut down to this test's process groups: tests running beside this one
// start the same chains.
class ownProcesses : public ProcessLister {
 public:
  explicit ownProcesses(std::set<pid_t> groups) : groups(std::move(groups)) {}
  base::Result<std::vector<std::int32_t>> Pids(const base::Context& ctx) override {
    auto all = real->Pids(ctx);
    if (!all.ok()) return all;
    std::vector<std::int32_t> out;
    for (auto p : *all) {
      if (groups.count(::getpgid(p)) > 0) out.push_back(p);
    }
    return out;
  }
  base::Result<std::string> Path(std::int32_t pid) override { return real->Path(pid); }
  base::Result<std::vector<std::string>> Args(std::int32_t pid) override { return real->Args(pid); }
  base::Result<std::int32_t> Parent(std::int32_t pid) override { return real->Parent(pid); }

 private:
  std::shared_ptr<ProcessLister> real = NewProcessLister();
  std::set<pid_t> groups;
};

struct Steam {
  TempDir d;
  std::string root = detail::realPath(d.Mkdir("Steam"));
  std::string common = root + "/steamapps/common/";

  Steam() {
    d.Write("Steam/steamapps/appmanifest_7770001.acf",
            ManifestText(7770001, "Orvel Proton Quest", "OrvelProtonQuest"));
    d.Write("Steam/steamapps/appmanifest_7770002.acf",
            ManifestText(7770002, "Orvel Native Quest", "OrvelNativeQuest"));
    d.Write("Steam/steamapps/appmanifest_7770009.acf",
            ManifestText(7770009, "Steam Linux Runtime 3.0 (sniper)", "SteamLinuxRuntime_sniper"));
    // A non-Steam game added to Steam: its id is stored as a signed 32-bit value.
    std::string vdf(
        "\0shortcuts\0\0"
        "0\0\x02"
        "appid\0",
        21);
    vdf += std::string("\xE5\xD4\xC3\xB2", 4);  // 0xB2C3D4E5 = 2999178469
    vdf += std::string(
        "\x01"
        "AppName\0"
        "Orvel Heroic Game\0\x08\x08\x08",
        30);
    d.Write("Steam/userdata/1234/config/shortcuts.vdf", vdf);
  }

  // The launch marker's command line for a game whose program is at path.
  std::vector<std::string> marker(std::int64_t id, const std::string& path) const {
    return {root + "/ubuntu12_32/reaper",
            "SteamLaunch",
            "AppId=" + std::to_string(id),
            "--",
            root + "/ubuntu12_32/steam-launch-wrapper",
            "--",
            common + "SteamLinuxRuntime_sniper/_v2-entry-point",
            "--verb=waitforexitandrun",
            "--",
            path};
  }
  std::vector<std::string> protonMarker(std::int64_t id, const std::string& exe) const {
    auto m = marker(id, common + "Proton 8.0/proton");
    m.push_back("waitforexitandrun");
    m.push_back(exe);
    return m;
  }
  // Wine's loader, as the program of a Proton game.
  std::string wine() const { return common + "Proton 8.0/files/bin/wine64-preloader"; }

  // A watcher of the processes of these chains.
  Watcher watcher(const std::vector<const Chain*>& chains, bool launches = true) const {
    std::set<pid_t> groups;
    for (const Chain* c : chains) groups.insert(c->pid);
    Watcher::Options o{std::make_shared<ownProcesses>(std::move(groups)), "", "", {}};
    o.SteamDirs = {root};
    o.Launches = launches;
    return Watcher(std::move(o));
  }
};

// This test's games among everything that runs here.
std::vector<Game> ours(const base::Result<std::vector<Game>>& got) {
  EXPECT_TRUE(got.ok()) << got.error().message();
  std::vector<Game> out;
  for (const auto& g : got.value_or({})) {
    if (g.Key.starts_with("steam:777") || g.Key.starts_with("steam:2999178469") ||
        detail::lower(g.Name).find("orvel") != std::string::npos) {
      out.push_back(g);
    }
  }
  return out;
}

TEST(LaunchChains, OnTheRealProcessList) {
  Steam s;
  std::string wine = copySleep(s.wine());
  std::string native = copySleep(s.common + "OrvelNativeQuest/bin/quest");
  std::string unlisted = copySleep(s.common + "Orvel Unlisted/bin/run");
  std::string runtime = copySleep(s.common + "SteamLinuxRuntime_sniper/pressure-vessel");
  std::string outside = copySleep(s.d / "Heroic/Games/Orvel/game");
  const std::string protonExe = s.common + "OrvelProtonQuest/Quest.exe";
  const std::string winePath = "Z:" + detail::slashes(protonExe);

  struct Start {
    std::vector<std::string> marker;
    std::string game, argv0;
  };
  struct Case {
    const char* name;
    std::vector<Start> starts;
    std::vector<Game> want;
  };
  const Game proton{"steam:7770001", "Orvel Proton Quest", "steam", 7770001};
  const Game nativeGame{"steam:7770002", "Orvel Native Quest", "steam", 7770002};
  const Case cases[] = {
      {"a Proton game: the marker and its manifest; Wine and Proton are not games",
       {{s.protonMarker(7770001, protonExe), wine, winePath}},
       {proton}},
      {"the marker without a manifest: named by the folder of its command line",
       {{s.marker(7770003, unlisted), unlisted, "run"}},
       {{"steam:7770003", "Orvel Unlisted", "steam", 7770003}}},
      {"two games at once",
       {{s.protonMarker(7770001, protonExe), wine, winePath},
        {s.marker(7770002, native), native, "quest"}},
       {proton, nativeGame}},
      {"a shortcut's large id",
       {{{"reaper", "SteamLaunch", "AppId=2999178469", "--", outside}, outside, "game"}},
       {{"steam:2999178469", "Orvel Heroic Game", "steam", 2999178469}}},
      {"a native game seen by its path and by its marker is one game",
       {{s.marker(7770002, native), native, "quest"}},
       {nativeGame}},
      {"a native game without a manifest is its marker's game, not a second one",
       {{{"reaper", "SteamLaunch", "AppId=7770004", "--", "./run"}, unlisted, "run"}},
       {{"steam:7770004", "Steam app 7770004", "steam", 7770004}}},
      {"Steam's runtime alone stays excluded", {{{}, runtime, "pressure-vessel"}}, {}},
      {"so does the runtime launched under its own marker",
       {{s.marker(7770009, runtime), runtime, "pressure-vessel"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<Chain>> chains;
    for (const auto& st : c.starts) {
      chains.push_back(std::make_unique<Chain>(st.marker, st.game, st.argv0));
      ASSERT_GT(chains.back()->pid, 0);
    }
    std::vector<const Chain*> mine;
    for (const auto& ch : chains) mine.push_back(ch.get());
    auto got = ours(s.watcher(mine).Running(base::Context::Background()));
    std::sort(got.begin(), got.end(), [](const Game& a, const Game& b) { return a.Key < b.Key; });
    EXPECT_EQ(got, c.want);
  }
}

TEST(LaunchChains, TheMarkerOutlivingItsGameKeepsTheSameGame) {
  Steam s;
  std::string unlisted = copySleep(s.common + "Orvel Unlisted/bin/run");
  Chain chain(s.marker(7770003, unlisted), unlisted, "run");
  ASSERT_GT(chain.pid, 0);
  const std::vector<Game> one{{"steam:7770003", "Orvel Unlisted", "steam", 7770003}};
  Watcher w = s.watcher({&chain});
  EXPECT_EQ(ours(w.Running(base::Context::Background())), one);
  chain.EndGame(unlisted);
  // Steam's process lingers a few seconds after the game: still the same game, not another.
  EXPECT_EQ(ours(w.Running(base::Context::Background())), one);
  // The Mac's rules know nothing of markers: the program alone, by its path.
  Chain again(s.marker(7770003, unlisted), unlisted, "run");
  EXPECT_EQ(ours(s.watcher({&again}, false).Running(base::Context::Background())),
            (std::vector<Game>{{"steam:orvel unlisted", "Orvel Unlisted", "steam", 0}}));
}

TEST(ProcLister, ArgsAndParentOfARealProcess) {
  auto l = NewProcessLister();
  auto args = l->Args(::getpid());
  ASSERT_TRUE(args.ok()) << args.error().message();
  ASSERT_FALSE(args->empty());
  EXPECT_NE(args->front().find("games_test"), std::string::npos);
  auto parent = l->Parent(::getpid());
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  EXPECT_EQ(*parent, ::getppid());
  // A long command line is cut, not refused.
  Chain c({"reaper", "SteamLaunch", "AppId=1", std::string(100000, 'x')}, "");
  auto cut = l->Args(c.pid);
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  ASSERT_EQ(cut->size(), 7u) << base::Join(*cut, " ");
  EXPECT_EQ((*cut)[4], "SteamLaunch");
  EXPECT_LT((*cut)[6].size(), 100000u);
  EXPECT_FALSE(l->Args(0x7ffffff0).ok());
}

}  // namespace
}  // namespace orvel::games
