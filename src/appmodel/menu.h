// The platform-free half of the menu-bar interface: which menu items to show, and every French
// text the interface shows (status line, tooltip, last-report time, alerts).
#pragma once

#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "base/time.h"

namespace orvel::appmodel {

// The identity of each menu entry, equal to its position (0 = top); the interface uses it as the
// item's tag. Positions 3, 8, 11 and 14 are separators.
enum Action : int {
  ActionStatus = 0,
  ActionLastReport = 1,
  ActionIdentity = 2,
  ActionLink = 4,
  ActionShowCode = 5,
  ActionOpenService = 6,
  ActionScanNow = 7,
  ActionRemote = 9,
  ActionRemoteApps = 10,
  ActionAutostart = 12,
  ActionUninstall = 13,
  ActionQuit = 15,
};
inline constexpr int kMenuItems = 16;

struct Item {
  appmodel::Action Action = ActionStatus;
  std::string Title;  // empty for separators
  bool Separator = false;
  bool Enabled = false;
  bool Hidden = false;
  bool Checked = false;

  friend bool operator==(const Item&, const Item&) = default;
};

// An alert's texts; a button's index (0 for the first) is what the interface gets back.
struct Alert {
  std::string Title;
  std::string Message;
  std::vector<std::string> Buttons;

  friend bool operator==(const Alert&, const Alert&) = default;
};

// The 16 items in Action order. lastReport is the zero time when there was none; repos is whether
// the agent can look for projects; remote and autostart give the two check marks.
std::vector<Item> Menu(const agent::Status& status, base::Time lastReport, base::Time now,
                       const std::string& macName, bool repos, bool remote, bool autostart);

std::string StatusText(const agent::Status& status);
// "Orvel Agent : " and the status line.
std::string Tooltip(const agent::Status& status);
// How long ago t was: "à l'instant", "il y a 5 s", "il y a 3 min", or "à 09:05" (t's local clock).
std::string Ago(base::Time t, base::Time now);

Alert CodeAlert(const std::string& code);
Alert LinkedAlert(const std::string& name);
Alert RemoteConfirm();
Alert AccessibilityAlert();
Alert UninstallConfirm();
Alert UninstalledAlert(bool trashed);
Alert MoveAlert();
Alert MoveFailedAlert(const base::Error& err);
Alert ErrorAlert(const std::string& title, const base::Error& err);

// The titles the interface gives ErrorAlert.
inline constexpr const char* kRemoteSwitchFailed =
    "Orvel Agent n'a pas pu changer le contrôle à distance.";
inline constexpr const char* kRemoteAppsFailed =
    "Orvel Agent n'a pas pu ouvrir la liste des applis.";
inline constexpr const char* kAutostartSwitchFailed =
    "Orvel Agent n'a pas pu changer le démarrage avec le Mac.";
inline constexpr const char* kUninstallIncomplete = "Orvel Agent n'a pas pu tout enlever.";

// The title of the warning the app mode shows when it cannot start at all.
inline constexpr const char* kCannotStart = "Orvel Agent ne peut pas démarrer";

}  // namespace orvel::appmodel
