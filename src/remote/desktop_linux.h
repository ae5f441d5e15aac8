// The Linux desktop's own services behind System: power and lock through logind on the system
// bus, players through MPRIS on the session bus, the volume through wpctl (PipeWire) or pactl
// (PulseAudio), apps started in a session of their own. Linux builds only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/process.h"
#include "base/time.h"
#include "dbus/dbus.h"
#include "remote/system.h"

namespace orvel::remote::detail {

using BusOpener = std::function<base::Result<std::unique_ptr<dbus::Bus>>()>;

struct DesktopOptions {
  base::Logger log;
  BusOpener systemBus = dbus::Bus::System;
  BusOpener sessionBus = dbus::Bus::Session;
  // The tools (wpctl, pactl), looked up on PATH; default ToolRunner(true).
  base::Runner runner;
  // Starts a program and returns at once (setsid --fork, output discarded); the entry's program
  // keeps running on its own.
  std::function<base::Error(const base::Command&)> launcher;
  // Mouse and keyboard; Caps().Input is its answer.
  std::shared_ptr<System> input;
  // Each bus call and each tool run.
  base::Duration limit = std::chrono::seconds(5);
  // Whose login session "lock" locks: this process's, else the user's display session.
  pid_t pid = 0;
  uid_t uid = 0;
};

std::shared_ptr<System> NewDesktopSystem(DesktopOptions o);

// The launcher of apps: the program in a session of its own, no terminal, output discarded.
base::Error DesktopLaunch(const base::Command& c);

}  // namespace orvel::remote::detail
