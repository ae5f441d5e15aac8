// The menu-bar app mode.
#pragma once

#include <string>

namespace orvel::app {

// Runs the menu-bar app from its bundle; on the normal way out the process ends inside the
// shutdown with status 0 and this does not return.
int runApp(const std::string& self, const std::string& bundle, bool atLogin);

}  // namespace orvel::app
