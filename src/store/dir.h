// Where the agent keeps its state.
#pragma once

#include <string>

#include "base/error.h"

namespace orvel::store {

// $ORVEL_AGENT_HOME exactly as it stands when set and not empty, else
// ~/Library/Application Support/Orvel Agent. Does not create the folder.
// Error: "finding a folder for the agent's state: …" when there is no home folder.
base::Result<std::string> Dir();

namespace detail {
// Dir() with the variable's value and the home folder given (empty: unknown).
base::Result<std::string> dirFrom(const std::string& agentHome, const std::string& home);
}  // namespace detail

}  // namespace orvel::store
