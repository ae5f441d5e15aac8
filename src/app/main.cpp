// OrvelAgent: the menu-bar app, the login service's background agent and the terminal commands.
#include <cstdio>
#include <iostream>

#include "app/app_mode.h"
#include "app/entry.h"
#include "app/session.h"
#include "app/signals.h"
#include "app/terminal.h"
#include "app/texts.h"
#include "base/memory.h"
#include "base/process.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the signal watcher ever takes SIGINT and SIGTERM.
  orvel::app::PrepareProcessSignals();
  orvel::base::KeepFreedMemoryReturnable();
#if defined(__APPLE__)
  // launchd's soft limit is 256 descriptors; a few thousand leave room for every connection.
  (void)orvel::base::RaiseDescriptorLimit(4096);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  orvel::app::Modes modes;
  modes.runApp = orvel::app::runApp;
  modes.runLink = orvel::app::runLink;
  modes.runInstall = orvel::app::runInstall;
  modes.runBackground = orvel::app::runBackground;
  modes.runUninstall = orvel::app::runUninstall;
  modes.runRemote = orvel::app::runRemote;
  int status =
      orvel::app::Main(std::move(args), orvel::app::selfPath(), orvel::app::BuiltSettings(), modes,
                       std::cout, std::cerr, orvel::app::EditionTexts());
  std::cout.flush();
  std::fflush(nullptr);
  // Threads of the agent may still be winding down; leave without running destructors under them.
  std::_Exit(status);
}
