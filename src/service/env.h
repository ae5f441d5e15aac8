// The environment every login-service operation takes: where things live and how commands run.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/time.h"

namespace orvel::service {

// The launchd label of the login service.
inline constexpr const char* kLabel = "app.orvel.agent";
// The app bundle's identifier (CFBundleIdentifier of "Orvel Agent.app"); the app's property list
// names it as an associated bundle identifier.
inline constexpr const char* kBundleID = "app.orvel.agent";

// Takes one finished log line (no trailing newline).
using LogFunc = std::function<void(std::string_view)>;
using SleepFn = std::function<void(base::Duration)>;

// The output of one command run through Env::Run: combined output, trimmed, and its error.
struct RunOutput {
  std::string output;
  base::Error err;
};

// Passed by value; holds no state of its own.
struct Env {
  std::string Home;        // the user's home folder
  std::string Dir;         // the state folder
  std::string ConfigHome;  // Linux: $XDG_CONFIG_HOME when absolute, else Home/.config
  std::uint32_t UID = 0;   // names the user's graphical launchd domain
  base::Runner Run;        // runs launchctl and open; the caller puts a time limit on it
  SleepFn Sleep;           // optional; absent: sleeps for real
  LogFunc Logf;            // optional progress log; absent: nothing is logged

  // Dir/OrvelAgent: the program copy of a Terminal install.
  std::string InstallPath() const;
  // Home/Library/LaunchAgents/app.orvel.agent.plist.
  std::string PlistPath() const;
  // Linux: ConfigHome/systemd/user/orvel-agent.service.
  std::string UnitPath() const;
  // "gui/<UID>".
  std::string domainTarget() const;
  // "gui/<UID>/app.orvel.agent".
  std::string serviceTarget() const;

  // The app's property list for this executable, logging to Dir/launchd.log.
  std::string AppPlist(const std::string& exe) const;

  // Makes launchd take the property list now: bootout, up to five bootstraps 500 ms apart, then
  // the older unload and load -w.
  base::Error load(const std::string& plistPath) const;

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) const {
    if (Logf) Logf(fmt::format(f, std::forward<A>(args)...));
  }
  void sleep(base::Duration d) const;
  // Runs a command through Run; the output has white space trimmed at both ends.
  RunOutput run(const std::string& name, std::vector<std::string> args) const;
};

// A Runner on the real system: no shell, combined output, killed after `timeout`.
base::Runner SystemRunner(base::Duration timeout);

}  // namespace orvel::service
