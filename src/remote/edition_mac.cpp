// The Mac program's choices: this platform's system, Calculator as the first entry.
#include "remote/detail.h"
#include "remote/settings.h"
#include "remote/system.h"

namespace orvel::remote {

std::shared_ptr<System> NewSystem(base::Logger log) { return detail::NewPlatformSystem(log); }

std::vector<Entry> DefaultApps() {
  return {Entry{"Calculator", "/System/Applications/Calculator.app", {}}};
}

}  // namespace orvel::remote
