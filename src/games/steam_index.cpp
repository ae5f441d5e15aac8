// The cache of every known Steam library's manifests.

#include <set>

#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace {

// The comparison is strict, so a library read exactly 30 minutes ago is still served from memory.
constexpr auto kRefresh = std::chrono::minutes(30);
// How soon a library is read again while a looked-up install folder is missing from it.
constexpr auto kMissingRefresh = std::chrono::minutes(1);

}  // namespace

SteamIndex::SteamIndex(const std::vector<std::string>& libraries, base::NowFunc now)
    : now(now ? std::move(now) : base::NowFunc(base::Now)) {
  for (const auto& l : libraries) add(l);
}

// Records the path without reading it; load does that on first use. If two spellings give the same
// key, the first is kept.
void SteamIndex::add(const std::string& library) {
  std::lock_guard lock(mu);
  paths.try_emplace(detail::libKey(library), library);
}

// Returns the cached library, reading it again when stale. The caller must hold mu for as long as
// it uses the reference, which points into libs.
const SteamIndex::library& SteamIndex::load(const std::string& key,
                                            std::optional<std::string_view> wantDir) {
  base::Time t = now();
  auto it = libs.find(key);
  bool stale = it == libs.end() || t - it->second.readAt > kRefresh;
  // A wanted folder that is missing may belong to a game just installed, so the shorter limit
  // applies. A folder already known does not trigger it.
  if (!stale && wantDir && it->second.byDir.count(std::string(*wantDir)) == 0) {
    stale = t - it->second.readAt > kMissingRefresh;
  }
  if (!stale) return it->second;
  auto p = paths.find(key);
  library fresh{
      p == paths.end() ? std::map<std::string, Manifest>{} : detail::readManifests(p->second), t};
  // The whole entry is replaced, so uninstalled games disappear, and the new readAt makes further
  // failed lookups wait another minute.
  return libs[key] = std::move(fresh);
}

std::optional<Manifest> SteamIndex::Lookup(std::string_view library, std::string_view installDir) {
  std::lock_guard lock(mu);
  std::string key = detail::libKey(library);
  // Inserted directly because add takes mu itself and the lock is already held here.
  paths.try_emplace(key, std::string(library));
  std::string want = detail::lower(installDir);
  const auto& lib = load(key, want);
  auto it = lib.byDir.find(want);
  if (it == lib.byDir.end()) return std::nullopt;
  return it->second;
}

std::optional<Manifest> SteamIndex::ByName(std::string_view name) {
  std::lock_guard lock(mu);
  std::string want = detail::lower(name);
  for (const auto& [key, path] : paths) {
    for (const auto& [dir, m] : load(key, std::nullopt).byDir) {
      if (detail::lower(m.Name) == want || detail::lower(m.InstallDir) == want) return m;
    }
  }
  return std::nullopt;
}

std::optional<Manifest> SteamIndex::ByAppID(std::int64_t appID) {
  std::lock_guard lock(mu);
  for (bool again : {false, true}) {
    base::Time t = now();
    for (const auto& [key, path] : paths) {
      // A game installed since the last read is launched before the half-hour refresh finds it.
      if (again && t - libs[key].readAt <= kMissingRefresh) continue;
      if (again) libs.erase(key);
      for (const auto& [dir, m] : load(key, std::nullopt).byDir) {
        if (m.AppID == appID) return m;
      }
    }
  }
  return std::nullopt;
}

std::vector<Manifest> SteamIndex::Games() {
  std::lock_guard lock(mu);
  std::vector<Manifest> out;
  std::set<std::int64_t> seen;
  for (const auto& [key, path] : paths) {
    for (const auto& [dir, m] : load(key, std::nullopt).byDir) {
      // Skipped folders are tested first, so they never claim an app id in seen.
      if (SteamSkipped(dir) || !seen.insert(m.AppID).second) continue;
      out.push_back(m);
    }
  }
  return out;
}

// Counts manifests as they are: an app in two libraries counts twice, and Steam's own tools are
// included, unlike in Games.
SteamIndex::Counts SteamIndex::Installed() {
  std::lock_guard lock(mu);
  Counts c;
  for (const auto& [key, path] : paths) {
    c.Libraries++;
    c.Manifests += static_cast<int>(load(key, std::nullopt).byDir.size());
  }
  return c;
}

}  // namespace orvel::games
