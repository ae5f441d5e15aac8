// macOS: the system actions over the real tools, input through CoreGraphics.
#include "remote/detail.h"

namespace orvel::remote {

std::shared_ptr<System> NewSystem(base::Logger log) {
  return detail::NewMacSystem(log, detail::ToolRunner(), detail::loadCoreGraphics);
}

}  // namespace orvel::remote
