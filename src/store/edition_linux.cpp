// The Linux program's state folder.
#include "base/files.h"
#include "store/dir.h"

namespace orvel::store {

base::Result<std::string> Dir() {
  return detail::xdgDirFrom(base::Getenv("ORVEL_AGENT_HOME"), base::Getenv("XDG_STATE_HOME"),
                            base::HomeDir());
}

}  // namespace orvel::store
