// Where Steam's and Heroic's files are on Linux, and reading them: the libraries of several Steam
// folders, the shortcuts of non-Steam games, legendary's record of Epic installs.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "games/detail.h"
#include "games/games.h"

namespace orvel::games {

namespace detail {

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::vector<std::string> steamFolders(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& d : dirs) {
    if (d.empty() || !base::IsDirectory(d)) continue;
    std::string real = realPath(d);
    if (seen.insert(libKey(real)).second) out.push_back(std::move(real));
  }
  return out;
}

}  // namespace detail

std::vector<std::string> LinuxSteamDirs(const std::string& home) {
  if (home.empty()) return {};
  const std::string flatpak = base::JoinPath(home, ".var/app/com.valvesoftware.Steam");
  return {base::JoinPath(home, ".local/share/Steam"), base::JoinPath(home, ".steam/steam"),
          base::JoinPath(home, ".steam/debian-installation"),
          base::JoinPath(flatpak, ".local/share/Steam"), base::JoinPath(flatpak, "data/Steam")};
}

std::vector<std::string> SteamLibraries(const std::vector<std::string>& steamDirs) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& folder : detail::steamFolders(steamDirs)) {
    for (const auto& lib : Libraries(folder)) {
      // An SD card that is not in gives no real path; it keeps its own, to be read when it is.
      std::string real = detail::realPath(lib);
      if (seen.insert(detail::libKey(real)).second) out.push_back(std::move(real));
    }
  }
  return out;
}

std::vector<Shortcut> SteamShortcuts(const std::string& steamDir) {
  std::vector<Shortcut> out;
  if (steamDir.empty()) return out;
  std::string userdata = base::JoinPath(steamDir, "userdata");
  DIR* d = ::opendir(userdata.c_str());
  if (d == nullptr) return out;
  std::vector<std::string> users;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (base::ParseUint64(name)) users.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(users.begin(), users.end());
  for (const auto& u : users) {
    auto data = base::ReadFile(base::JoinPath(userdata, u + "/config/shortcuts.vdf"),
                               detail::kMaxRecordSize);
    if (!data.ok()) continue;
    for (auto& s : ParseShortcuts(*data)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<Install> ParseLegendaryInstalled(std::string_view content) {
  std::vector<Install> out;
  auto parsed = base::ParseOrderedJson(content);
  if (!parsed.ok() || !parsed->is_object()) return out;
  for (const auto& [app, entry] : parsed->items()) {
    if (!entry.is_object()) continue;
    auto path = entry.find("install_path");
    auto title = entry.find("title");
    if (path == entry.end() || title == entry.end() || !path->is_string() || !title->is_string()) {
      continue;
    }
    Install in{path->get<std::string>(), title->get<std::string>()};
    if (!in.Dir.empty() && !in.Name.empty()) out.push_back(std::move(in));
  }
  return out;
}

std::vector<Install> LegendaryInstalls(const std::string& file) {
  if (file.empty()) return {};
  auto content = base::ReadFile(file, detail::kMaxRecordSize);
  if (!content.ok()) return {};
  return ParseLegendaryInstalled(*content);
}

std::vector<std::string> LinuxLegendaryFiles(const std::string& home,
                                             const std::string& configHome) {
  if (home.empty()) return {};
  std::string config = configHome.starts_with("/") ? configHome : base::JoinPath(home, ".config");
  const std::string tail = "heroic/legendaryConfig/legendary/installed.json";
  return {base::JoinPath(config, tail),
          base::JoinPath(home, ".var/app/com.heroicgameslauncher.hgl/config/" + tail)};
}

}  // namespace orvel::games
