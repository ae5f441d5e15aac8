// Games run through Steam's launcher: the marker in the command line of the process Steam starts
// for each game, and the chain of programs under it.

#include <set>

#include "base/strings.h"
#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace {

// How far up the process tree a game's program is followed to find its marker: Steam's chain
// (launch wrapper, runtime container, Proton, Wine) is a handful of levels deep.
constexpr int kMaxChainDepth = 64;

}  // namespace

base::Result<std::vector<std::string>> ProcessLister::Args(std::int32_t) {
  return base::Errorf("command lines are not listed here");
}

base::Result<std::int32_t> ProcessLister::Parent(std::int32_t) {
  return base::Errorf("parent processes are not listed here");
}

Launch ParseLaunch(const std::vector<std::string>& args) {
  Launch l;
  std::size_t i = 0;
  for (; i + 1 < args.size(); i++) {
    if (args[i] != "SteamLaunch") continue;
    std::string_view id = args[i + 1];
    if (!id.starts_with("AppId=")) continue;
    auto n = base::ParseInt64(id.substr(6));
    if (!n || *n < 1) continue;
    l.AppID = *n;
    break;
  }
  if (l.AppID == 0) return l;
  // The game's own path follows Steam's tools (the runtime's entry point, Proton) among the
  // arguments; it names the game when no manifest does.
  for (i += 2; i < args.size(); i++) {
    std::string path = detail::slashes(args[i]);
    auto u = detail::under(path, detail::lower(path), "/steamapps/common/");
    if (u && !SteamSkipped(detail::lower(u->Dir))) {
      l.Dir = u->Dir;
      break;
    }
  }
  return l;
}

std::optional<Game> Rules::Launched(const Launch& l) const {
  if (l.AppID < 1) return std::nullopt;
  std::string key = "steam:" + std::to_string(l.AppID);
  // Shortcut ids never belong to a manifest: asked first, they spare the libraries a re-read.
  if (auto s = Shortcuts.find(l.AppID); s != Shortcuts.end()) {
    return Game{key, s->second, "steam", l.AppID};
  }
  if (Steam) {
    if (auto m = Steam->ByAppID(l.AppID)) {
      // Steam's own tools are launched the same way; they stay excluded.
      if (SteamSkipped(detail::lower(m->InstallDir))) return std::nullopt;
      return steamGame(*m);
    }
  }
  if (!l.Dir.empty()) return Game{key, l.Dir, "steam", l.AppID};
  return Game{key, "Steam app " + std::to_string(l.AppID), "steam", l.AppID};
}

std::vector<Game> Rules::Running(const std::vector<std::string_view>& paths,
                                 const std::vector<const Launch*>& marks,
                                 const std::function<const Launch*(std::size_t)>& above) const {
  std::vector<Game> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < paths.size(); i++) {
    std::optional<Game> g;
    if (i < marks.size() && marks[i] != nullptr) g = Launched(*marks[i]);
    if (!g && !paths[i].empty()) {
      g = Classify(paths[i]);
      // A program of the chain is its marker's game, whatever its path says.
      if (g && g->Source == "steam") {
        if (const Launch* l = above(i)) {
          if (auto lg = Launched(*l)) g = std::move(lg);
        }
      }
    }
    if (g && seen.insert(g->Key).second) out.push_back(std::move(*g));
  }
  return out;
}

base::Result<std::vector<Game>> Watcher::launched(const base::Context& ctx,
                                                  const std::vector<std::int32_t>& pids,
                                                  const std::vector<std::string_view>& paths) {
  // Each process's marker is read once while its id lives, as its path is; an empty command
  // line (a process caught between fork and exec, or a kernel thread) is read again next time.
  std::map<std::int32_t, Launch> next;
  for (std::int32_t pid : pids) {
    if (auto old = launches.find(pid); old != launches.end()) {
      next.emplace(pid, std::move(old->second));
      continue;
    }
    if (ctx.done()) return ctx.err();
    auto args = opts.Lister->Args(pid);
    if (args.ok() && args->empty()) continue;
    next.emplace(pid, args.ok() ? ParseLaunch(*args) : Launch{});
  }
  launches.swap(next);

  std::vector<const Launch*> marks(pids.size(), nullptr);
  std::map<std::int32_t, const Launch*> markers;
  for (std::size_t i = 0; i < pids.size(); i++) {
    auto it = launches.find(pids[i]);
    if (it != launches.end() && it->second.AppID != 0) {
      marks[i] = &it->second;
      markers.emplace(pids[i], &it->second);
    }
  }
  if (markers.empty()) return rules.Running(paths);
  // Parents are read afresh (a chain's programs are handed to the marker's process when their
  // own parent ends), and only for programs the path rules find.
  ProcessLister& lister = *opts.Lister;
  auto above = [&pids, &markers, &lister](std::size_t i) -> const Launch* {
    std::int32_t pid = pids[i];
    for (int depth = 0; depth < kMaxChainDepth; depth++) {
      auto parent = lister.Parent(pid);
      if (!parent.ok() || *parent <= 1 || *parent == pid) return nullptr;
      if (auto it = markers.find(*parent); it != markers.end()) return it->second;
      pid = *parent;
    }
    return nullptr;
  };
  return rules.Running(paths, marks, above);
}

}  // namespace orvel::games
