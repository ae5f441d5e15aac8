// Which executable paths are games, and the Epic Games Launcher's install records.

#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

void to_json(base::OrderedJson& j, const Game& g) {
  j = base::OrderedJson::object();
  j["key"] = g.Key;
  j["name"] = g.Name;
  j["source"] = g.Source;
  if (g.AppID != 0) j["appid"] = g.AppID;
}

Game steamGame(const Manifest& m) {
  return Game{"steam:" + std::to_string(m.AppID), m.Name.empty() ? m.InstallDir : m.Name, "steam",
              m.AppID};
}

namespace {

bool epicSkipped(std::string_view lowerDir) {
  static const std::set<std::string, std::less<>> skips = {"launcher", "epic online services",
                                                           "directxredist", "unrealengine"};
  return skips.count(lowerDir) > 0;
}

// Takes a string member of an .item record; null leaves it as it was, another type fails.
bool takeString(const base::OrderedJson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::optional<Install> parseItem(std::string_view content) {
  auto parsed = base::ParseOrderedJson(content);
  if (!parsed.ok()) return std::nullopt;
  const auto& j = *parsed;
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return std::nullopt;
  Install in;
  for (const auto& [key, value] : j.items()) {
    std::string k = detail::lower(key);
    if (k == "displayname" && !takeString(value, in.Name)) return std::nullopt;
    if (k == "installlocation" && !takeString(value, in.Dir)) return std::nullopt;
  }
  if (in.Name.empty() || in.Dir.empty()) return std::nullopt;
  return in;
}

}  // namespace

std::vector<Install> EpicInstalls(const std::string& dir) {
  std::vector<Install> out;
  for (const auto& [path, content] : detail::readRecords(dir, "", ".item")) {
    if (auto in = parseItem(content)) out.push_back(std::move(*in));
  }
  return out;
}

std::string EpicDir() {
  std::string home = base::HomeDir();
  if (home.empty()) return "";
  return base::JoinPath(home, "Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests");
}

std::optional<Game> Rules::Classify(std::string_view rawPath) const {
  const std::string path = detail::slashes(rawPath);
  const std::string low = detail::lower(path);

  if (auto u = detail::under(path, low, "/steamapps/common/")) {
    std::string dir = detail::lower(u->Dir);
    // Steam's own tools are never games, whatever else would match them.
    if (SteamSkipped(dir)) return std::nullopt;
    if (Steam) {
      if (auto m = Steam->Lookup(u->Before, u->Dir)) return steamGame(*m);
    }
    return Game{"steam:" + dir, u->Dir, "steam", 0};
  }

  for (const auto& in : Epic) {
    std::string dir = detail::lower(base::TrimRight(detail::slashes(in.Dir), "/"));
    if (dir.empty() || in.Name.empty()) continue;
    if (low.starts_with(dir + "/"))
      return Game{"epic:" + detail::lower(in.Name), in.Name, "epic", 0};
  }

  if (auto u = detail::under(path, low, "/epic games/")) {
    std::string dir = detail::lower(u->Dir);
    if (epicSkipped(dir)) return std::nullopt;
    return Game{"epic:" + dir, u->Dir, "epic", 0};
  }

  if (auto u = detail::under(path, low, "/xboxgames/")) {
    std::string dir = detail::lower(u->Dir);
    if (dir == "gamesave") return std::nullopt;
    return Game{"xbox:" + dir, u->Dir, "xbox", 0};
  }

  constexpr std::string_view apps = "/applications/";
  if (Steam && low.starts_with(apps)) {
    std::string_view rest = std::string_view(path).substr(apps.size());
    std::size_t i = std::string_view(low).substr(apps.size()).find(".app/");
    if (i != std::string_view::npos && i > 0) {
      std::string_view bundle = rest.substr(0, i);
      if (bundle.find('/') == std::string_view::npos) {
        if (auto m = Steam->ByName(bundle)) return steamGame(*m);
      }
    }
  }
  return std::nullopt;
}

std::vector<Game> Rules::Running(const std::vector<std::string_view>& paths) const {
  std::vector<Game> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    auto g = Classify(p);
    if (g && seen.insert(g->Key).second) out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace orvel::games
