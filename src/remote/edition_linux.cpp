// The Linux program's choices: the desktop's services and an empty first list.
#include <unistd.h>

#include "remote/desktop_linux.h"
#include "remote/detail.h"
#include "remote/settings.h"
#include "remote/system.h"

namespace orvel::remote {

std::shared_ptr<System> NewSystem(base::Logger log) {
  detail::DesktopOptions o;
  o.log = log;
  o.input = detail::NewPlatformSystem(log);
  o.pid = ::getpid();
  o.uid = ::getuid();
  return detail::NewDesktopSystem(std::move(o));
}

std::vector<Entry> DefaultApps() { return {}; }

}  // namespace orvel::remote
