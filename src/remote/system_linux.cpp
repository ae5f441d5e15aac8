// Linux: the system of this platform, with input through X11 on the display DISPLAY names.
#include "remote/detail.h"

namespace orvel::remote::detail {

std::shared_ptr<System> NewPlatformSystem(base::Logger log) { return NewLinuxSystem(log, ""); }

}  // namespace orvel::remote::detail
