// The per-user login service (a launchd LaunchAgent): install, remove, stop, restart; opening web
// pages.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "service/env.h"

namespace orvel::service {

// The autostart-off marker's name in the state folder and its one line.
inline constexpr const char* kAutostartOffName = "autostart-off";

// Terminal install: copies `program` to InstallPath() (unless it already is that file), writes
// the property list pointing at the copy and loads it.
base::Error Install(const Env& env, const std::string& program);
// App install: the property list points at `exe` inside the bundle; removes the autostart-off
// marker and a Terminal install's program copy; loads the service only when `load`.
base::Error InstallApp(const Env& env, const std::string& exe, bool load);
// True when the property list exists and its bytes equal env.AppPlist(exe) exactly.
bool AppInstalled(const Env& env, const std::string& exe);
// True when some property list exists at PlistPath().
bool Installed(const Env& env);
// The owner switched start-with-the-Mac off: writes the marker, optionally stops the service,
// removes the property list.
base::Error RemoveAutostart(const Env& env, bool stop);
// True when the autostart-off marker exists.
bool AutostartOff(const Env& env);
// Best effort: bootout, else unload.
void Stop(const Env& env);
// kickstart -k when installed; does nothing (and succeeds) otherwise.
base::Error Restart(const Env& env);
// Stops the service, then removes the property list, the program copy and the state files.
base::Error Uninstall(const Env& env);
// As Uninstall, for a process launchd started as this service: it does not stop the service.
base::Error UninstallSelf(const Env& env);

// Opens a web address ("https://" or "http://" only) with the system's `open` tool, no shell.
base::Error OpenURL(const std::string& url);
// The same through a given runner and opener program.
base::Error OpenURLWith(const base::Runner& run, const std::string& url,
                        const std::string& opener = "open");
// The Linux desktop's way: xdg-open, with the same checks.
base::Error XdgOpenURL(const std::string& url);

namespace detail {
// base::WriteFileAtomic through a temporary "<name>.<random>.tmp" in the same folder; nothing is
// left behind on failure. Errors: "writing <path>: …" for every step before "replacing <path>: …".
base::Error writeAtomic(const std::string& path, std::string_view data, unsigned mode);
// Whether two paths name the same place (real paths when both resolve, else cleaned texts).
bool samePlace(const std::string& a, const std::string& b);
// Removes `paths`, then the program copy and the state folder's files, then the folder when it is
// empty. A missing file is no failure; the first other failure is returned, the rest still go.
base::Error removeFiles(const Env& env, std::vector<std::string> paths);
// Copies the program to InstallPath() unless it is that file already.
base::Error copyProgram(const Env& env, const std::string& program);
}  // namespace detail

}  // namespace orvel::service
