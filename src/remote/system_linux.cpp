// Linux: input through X11 on the display DISPLAY names.
#include "remote/detail.h"

namespace orvel::remote {

std::shared_ptr<System> NewSystem(base::Logger log) { return detail::NewLinuxSystem(log, ""); }

}  // namespace orvel::remote
