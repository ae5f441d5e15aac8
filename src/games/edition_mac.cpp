// The Mac program's games: the Mac's Steam and Epic folders, and no sleep watch (sessions end by
// the two-minute rule alone).

#include "games/games.h"

namespace orvel::games {

std::shared_ptr<Watcher> NewWatcher() {
  return std::make_shared<Watcher>(
      Watcher::Options{NewProcessLister(), SteamDir(), EpicDir(), base::Now});
}

std::shared_ptr<SleepWatch> NewSleepWatch() { return nullptr; }

}  // namespace orvel::games
