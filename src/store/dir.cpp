#include "store/dir.h"

#include "base/files.h"
#include "base/strings.h"

namespace orvel::store {

namespace detail {

namespace {
base::Error noHome() {
  return base::Wrapf(base::Error::New("$HOME is not defined"),
                     "finding a folder for the agent's state");
}
}  // namespace

base::Result<std::string> dirFrom(const std::string& agentHome, const std::string& home) {
  if (!agentHome.empty()) return agentHome;
  if (home.empty()) return noHome();
  return base::JoinPath(base::JoinPath(base::JoinPath(home, "Library"), "Application Support"),
                        "Orvel Agent");
}

base::Result<std::string> xdgDirFrom(const std::string& agentHome, const std::string& stateHome,
                                     const std::string& home) {
  if (!agentHome.empty()) return agentHome;
  // A relative value is to be ignored, as the base-directory rules say.
  if (!stateHome.empty() && stateHome[0] == '/') return base::JoinPath(stateHome, "orvel-agent");
  if (home.empty()) return noHome();
  return base::JoinPath(base::JoinPath(base::JoinPath(home, ".local"), "state"), "orvel-agent");
}

}  // namespace detail

}  // namespace orvel::store
