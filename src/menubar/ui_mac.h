// The menu-bar interface: the status item, its menu and alerts, on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "base/error.h"
#include "base/signal.h"

namespace orvel::menubar {

struct Options {
  std::string Icon;  // PNG bytes; may be empty
  std::string OrvelURL;
  std::shared_ptr<agent::Agent> Agent;
  std::optional<base::Signal> Changed;  // signalled on every status change; may be absent
  std::string MacName;
  std::function<base::Error(const std::string&)> OpenURL;
  std::function<bool()> RemoteEnabled;  // may be empty (off)
  std::function<base::Error(bool)> SetRemote;
  std::function<base::Error()> EditRemoteApps;
  std::function<bool()> AutostartEnabled;  // may be empty (off)
  std::function<base::Error(bool)> SetAutostart;
  std::function<base::Error()> Uninstall;
  std::string TrashPath;  // empty: the bundle stays
  bool LinkNow = false;
  bool OfferMove = false;
  std::function<base::Error()> Move;  // may be empty (no offer)
  std::function<bool()> BeforeShow;   // may be empty
  std::function<void()> Quit;
  std::function<void(const std::string&)> Logf;  // a finished log line; may be empty
};

// Builds the interface and runs the event loop on the calling (main) thread; returns only with
// the error that kept the interface from being built.
base::Error Run(const Options& options);

// One alert with the single button "OK", before any menu exists.
base::Error Warn(const std::string& title, const std::string& message);

// Asks the main thread to bring the app forward, when the interface is running; otherwise does
// nothing. Any thread.
void Show();

}  // namespace orvel::menubar
