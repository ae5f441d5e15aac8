// The Linux program's games: Steam's folders on Linux (native, Debian's package, the Flatpak)
// with Steam's launch markers and shortcuts, Heroic's Epic games, and logind's sleep signal.

#include "base/files.h"
#include "games/games.h"
#include "games/logind_linux.h"

namespace orvel::games {

std::shared_ptr<Watcher> NewWatcher() {
  std::string home = base::HomeDir();
  Watcher::Options o{NewProcessLister(), "", "", base::Now};
  o.SteamDirs = LinuxSteamDirs(home);
  o.LegendaryFiles = LinuxLegendaryFiles(home, base::Getenv("XDG_CONFIG_HOME"));
  o.Launches = true;
  return std::make_shared<Watcher>(std::move(o));
}

std::shared_ptr<SleepWatch> NewSleepWatch() { return NewLogindSleep(); }

}  // namespace orvel::games
