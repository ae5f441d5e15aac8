// The Linux program's login service: a systemd user unit, set up and removed through systemctl
// with the same runner, time limits and error texts as the Mac's launchctl steps.
#pragma once

#include <string>

#include "base/error.h"
#include "service/env.h"

namespace orvel::service {

// The unit's name, also of the file a package puts in /usr/lib/systemd/user/.
inline constexpr const char* kUnitName = "orvel-agent.service";
// Where a package puts its copy of the unit.
inline constexpr const char* kPackageUnitPath = "/usr/lib/systemd/user/orvel-agent.service";

// The unit text: the program started with --background, restarted 30 s after a failure, wanted
// by the user's default target. stateDir, when not empty, is handed to the program as
// ORVEL_AGENT_HOME. Paths are quoted and escaped as systemd unquotes them.
std::string Unit(const std::string& program, const std::string& stateDir = "");

// Whether the program lies where a package puts it (/usr/bin, /usr/local/bin): the service then
// runs it in place instead of a copy in the state folder.
bool PackagedPlace(const std::string& program);

// What InstallUnit did, for the text after it.
struct UnitInstall {
  std::string program;    // what the unit starts
  bool lingering = true;  // false: the user manager stops when the user logs out
};

// Terminal install: puts the program in place (a copy in the state folder unless it is packaged,
// when an earlier copy is removed instead),
// writes UnitPath() atomically, reloads the user manager and enables and starts the unit (restarts
// it when it was running); then asks logind whether the user lingers. A program path with a
// control character, a quote or a backslash is refused before anything is written: systemd would
// not start it.
base::Result<UnitInstall> InstallUnit(const Env& env, const std::string& program);
// True when the user's own unit file exists.
bool UnitInstalled(const Env& env);
// Stops and disables the unit, removes its file, reloads, then removes the program copy and the
// state folder's files as the Mac's uninstall does. The first removal failure is the error.
base::Error UninstallUnit(const Env& env);
// After a link: restarts the unit when it runs, so it reads the new link; nothing when no unit
// is known.
base::Error RestartUnit(const Env& env);

namespace detail {
// A program path or an Environment= value as a unit writes it, quoted when it must be.
std::string unitWord(const std::string& s);
}  // namespace detail

}  // namespace orvel::service
