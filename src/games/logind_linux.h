// logind's sleep signal as a SleepWatch (Linux builds).
#pragma once

#include <functional>
#include <memory>

#include "dbus/dbus.h"
#include "games/games.h"

namespace orvel::games {

// Watches PrepareForSleep of logind's manager on the bus that connect gives (the system bus
// when empty). Without a bus the watch fails; without logind on it nothing ever comes, and the
// two-minute rule alone ends sessions.
std::shared_ptr<SleepWatch> NewLogindSleep(
    std::function<base::Result<std::unique_ptr<dbus::Bus>>()> connect = {});

}  // namespace orvel::games
