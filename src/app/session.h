// One running session of every component, assembled the same way by each mode that runs the agent.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/error.h"
#include "base/log.h"
#include "remote/settings.h"
#include "store/state.h"

namespace orvel::app {

struct Session {
  std::string dir;                       // the state folder
  base::Logger log;                      // over agent.log
  std::function<void()> close;           // closes the log file; the mode calls it last
  std::shared_ptr<agent::Agent> agent;   // not yet running
  std::shared_ptr<remote::File> remote;  // remote.json, shared with the remote-control object
};

using OpenURLFunc = std::function<base::Error(const std::string&)>;
using StatusFunc = std::function<void(const agent::Status&)>;
// Puts something between the agent and its state file (the terminal link watches the saves).
using StoreWrap =
    std::function<std::shared_ptr<store::StateStore>(std::shared_ptr<store::StateStore>)>;

// Builds the session; starts nothing.
base::Result<Session> startSession(OpenURLFunc openURL, StatusFunc onStatus,
                                   const std::string& linkQuery, StoreWrap wrapStore = {});

// The background mode: one copy at a time, the agent until SIGINT or SIGTERM. Exit status.
int runBackground();

}  // namespace orvel::app
