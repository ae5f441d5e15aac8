// Running-game detection over the process list.

#include <algorithm>

#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace {

constexpr auto kRulesRefresh = std::chrono::minutes(30);

}  // namespace

// An empty Lister or Now is replaced here, so the methods can call both without checking them.
Watcher::Watcher(Options o) : opts(std::move(o)) {
  if (!opts.Lister) opts.Lister = NewProcessLister();
  if (!opts.Now) opts.Now = base::Now;
}

void Watcher::refreshRules(base::Time now) {
  if (index && now - rulesAt < kRulesRefresh) return;
  if (!index) index = std::make_shared<SteamIndex>(std::vector<std::string>{}, opts.Now);
  for (const auto& lib : Libraries(opts.SteamDir)) index->add(lib);
  const std::vector<std::string> folders = detail::steamFolders(opts.SteamDirs);
  for (const auto& lib : SteamLibraries(folders)) index->add(lib);
  rules = Rules{index, EpicInstalls(opts.EpicDir)};
  for (const auto& f : opts.LegendaryFiles) {
    for (auto& in : LegendaryInstalls(f)) rules.Epic.push_back(std::move(in));
  }
  if (opts.Launches) {
    for (const auto& dir : folders) {
      for (auto& sc : SteamShortcuts(dir))
        rules.Shortcuts.try_emplace(sc.AppID, std::move(sc.Name));
    }
  }
  rulesAt = now;
}

base::Result<std::vector<Game>> Watcher::Running(const base::Context& ctx) {
  auto pids = opts.Lister->Pids(ctx);
  if (!pids.ok()) return pids.error();

  // The real listers give ascending ids, but the walk below relies on it: a list in any other
  // order (or with an id twice) would drop entries whose paths are already in use.
  if (!std::is_sorted(pids->begin(), pids->end())) std::sort(pids->begin(), pids->end());
  pids->erase(std::unique(pids->begin(), pids->end()), pids->end());

  std::lock_guard lock(mu);
  refreshRules(opts.Now());
  // Both lists are in ascending order: one walk drops the processes that are gone, finds the
  // known ones and adds the new ones, without copying a path.
  std::vector<std::string_view> paths;
  paths.reserve(pids->size());
  auto it = exes.begin();
  for (std::int32_t pid : *pids) {
    while (it != exes.end() && it->first < pid) it = exes.erase(it);
    if (it == exes.end() || it->first != pid) {
      if (ctx.done()) return ctx.err();
      auto p = opts.Lister->Path(pid);
      it = exes.emplace_hint(it, pid, p.ok() ? std::move(*p) : std::string());
    }
    paths.push_back(it->second);
    ++it;
  }
  exes.erase(it, exes.end());
  if (opts.Launches) return launched(ctx, *pids, paths);
  return rules.Running(paths);
}

Watcher::Description Watcher::Describe() {
  std::lock_guard lock(mu);
  refreshRules(opts.Now());
  auto c = index->Installed();
  return Description{c.Libraries, c.Manifests, static_cast<int>(rules.Epic.size())};
}

std::vector<Manifest> Watcher::SteamGames() {
  std::lock_guard lock(mu);
  refreshRules(opts.Now());
  return index->Games();
}

}  // namespace orvel::games
