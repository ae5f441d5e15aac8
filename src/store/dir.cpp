/*
 * Dir only gathers the variable and the home folder; dirFrom makes the choice from those two
 * strings, so the rules can be tried out without touching the process environment.
 */
#include "store/dir.h"

#include "base/files.h"
#include "base/strings.h"

namespace orvel::store {

namespace detail {

base::Result<std::string> dirFrom(const std::string& agentHome, const std::string& home) {
  if (!agentHome.empty()) return agentHome;
  if (home.empty()) {
    return base::Wrapf(base::Error::New("$HOME is not defined"),
                       "finding a folder for the agent's state");
  }
  return base::JoinPath(base::JoinPath(base::JoinPath(home, "Library"), "Application Support"),
                        "Orvel Agent");
}

}  // namespace detail

base::Result<std::string> Dir() {
  return detail::dirFrom(base::Getenv("ORVEL_AGENT_HOME"), base::HomeDir());
}

}  // namespace orvel::store
