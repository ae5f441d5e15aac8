// Running-game detection over the process list.

#include <set>

#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace {

constexpr auto kRulesRefresh = std::chrono::minutes(30);

}  // namespace

Watcher::Watcher(Options o) : opts(std::move(o)) {
  if (!opts.Lister) opts.Lister = NewProcessLister();
  if (!opts.Now) opts.Now = base::Now;
}

std::shared_ptr<Watcher> NewWatcher() {
  return std::make_shared<Watcher>(Watcher::Options{NewProcessLister(), SteamDir(), EpicDir(), base::Now});
}

void Watcher::refreshRules(base::Time now) {
  if (index && now - rulesAt < kRulesRefresh) return;
  if (!index) index = std::make_shared<SteamIndex>(std::vector<std::string>{}, opts.Now);
  for (const auto& lib : Libraries(opts.SteamDir)) index->add(lib);
  rules = Rules{index, EpicInstalls(opts.EpicDir)};
  rulesAt = now;
}

base::Result<std::vector<Game>> Watcher::Running(const base::Context& ctx) {
  auto pids = opts.Lister->Pids(ctx);
  if (!pids.ok()) return pids.error();

  std::lock_guard lock(mu);
  refreshRules(opts.Now());
  std::set<std::int32_t> alive;
  std::vector<std::string> paths;
  paths.reserve(pids->size());
  for (std::int32_t pid : *pids) {
    alive.insert(pid);
    auto it = exes.find(pid);
    if (it == exes.end()) {
      if (ctx.done()) return ctx.err();
      auto p = opts.Lister->Path(pid);
      it = exes.emplace(pid, p.ok() ? std::move(*p) : std::string()).first;
    }
    paths.push_back(it->second);
  }
  for (auto it = exes.begin(); it != exes.end();) {
    it = alive.count(it->first) ? std::next(it) : exes.erase(it);
  }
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
