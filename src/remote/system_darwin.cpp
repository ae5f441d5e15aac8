// macOS: the system actions over the real tools, input through CoreGraphics.
#include "remote/detail.h"

namespace orvel::remote::detail {

std::shared_ptr<System> NewPlatformSystem(base::Logger log) {
  return NewMacSystem(log, ToolRunner(), loadCoreGraphics);
}

}  // namespace orvel::remote::detail
