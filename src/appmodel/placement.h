// Where the app bundle lies, what to do at start, and moving the bundle into Applications.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace orvel::appmodel {

inline constexpr const char* kBundleName = "Orvel Agent.app";

// True when the path contains "/AppTranslocation/" (macOS runs a quarantined copy from there).
bool Translocated(const std::string& path);
// True when the bundle lies directly in "/Applications" or in home/Applications.
bool InApplications(const std::string& bundle, const std::string& home);

// The facts the start plan is decided from.
struct StartFacts {
  bool AtLogin = false;  // started by launchd at login
  bool Translocated = false;
  bool InApplications = false;
  bool AppInstalled = false;    // the property list is exactly this app's
  bool AgentInstalled = false;  // some property list exists
  bool AutostartOff = false;    // the owner turned start-with-the-Mac off
  bool Linked = false;
};

struct StartPlan {
  bool StopOther = false;
  base::Duration LockWait{};
  bool WriteLaunchAgent = false;
  bool LoadLaunchAgent = false;
  bool LinkNow = false;
  bool OfferMove = false;

  // {StopOther:false LockWait:3s WriteLaunchAgent:true ...}, field names and values in braces.
  std::string Text() const;
  friend bool operator==(const StartPlan&, const StartPlan&) = default;
};

StartPlan PlanStart(const StartFacts& facts);

// "/Applications" when this user may write there, else home/Applications (which may not exist).
std::string ApplicationsDir(const std::string& home);

// Copies the bundle into folder as "Orvel Agent.app", replacing what is there; returns the new
// bundle's path. The source stays where it was.
base::Result<std::string> MoveBundle(const std::string& bundle, const std::string& folder);

namespace detail {
using RenameFunc = std::function<base::Error(const std::string& from, const std::string& to)>;
// MoveBundle with the renames going through `rename` (tests make one fail).
base::Result<std::string> moveBundle(const std::string& bundle, const std::string& folder,
                                     const RenameFunc& rename);
std::string applicationsDir(const std::string& home, const std::string& system);
base::Error copyTree(const std::string& source, const std::string& target);
base::Error copyFile(const std::string& source, const std::string& target, unsigned permission);
// Removes path with all its content, only if its last element begins with ".orvel-agent-".
void removeOurs(const std::string& path);
}  // namespace detail

}  // namespace orvel::appmodel
