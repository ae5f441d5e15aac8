// Where the agent keeps its state.
#pragma once

#include <string>

#include "base/error.h"

namespace orvel::store {

// The state folder of this edition; does not create it.
//   mac:   $ORVEL_AGENT_HOME exactly as it stands when set and not empty, else
//          ~/Library/Application Support/Orvel Agent.
//   linux: $ORVEL_AGENT_HOME likewise, else $XDG_STATE_HOME/orvel-agent, or
//          ~/.local/state/orvel-agent when that variable is unset, empty or not absolute.
// Error: "finding a folder for the agent's state: …" when there is no home folder.
base::Result<std::string> Dir();

namespace detail {
// The Mac's rule with the variable's value and the home folder given (empty: unknown).
base::Result<std::string> dirFrom(const std::string& agentHome, const std::string& home);
// The Linux rule with $ORVEL_AGENT_HOME, $XDG_STATE_HOME and the home folder given.
base::Result<std::string> xdgDirFrom(const std::string& agentHome, const std::string& stateHome,
                                     const std::string& home);
}  // namespace detail

}  // namespace orvel::store
