// The Mac program's state folder.
#include "base/files.h"
#include "store/dir.h"

namespace orvel::store {

base::Result<std::string> Dir() {
  return detail::dirFrom(base::Getenv("ORVEL_AGENT_HOME"), base::HomeDir());
}

}  // namespace orvel::store
