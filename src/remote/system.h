// The machine actions that remote control uses. The command logic holds nothing
// platform-specific; everything it does to the machine goes through System.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace orvel::remote {

// What the machine can do. All keys are always written.
struct Caps {
  std::string OS;
  bool Input = false;  // mouse and keyboard can be driven
  bool Power = false;
  bool Media = false;
  bool Launch = false;
};
void to_json(base::OrderedJson& j, const Caps& c);

// "not available on this system": the action or name does not exist here. Test with Is(); it may
// be wrapped with more detail.
const base::Error& ErrNotAvailable();
// "the system has not allowed Orvel Agent to do that": the OS refused a permission.
const base::Error& ErrNotAllowed();

class System {
 public:
  virtual ~System() = default;
  virtual remote::Caps Caps() = 0;
  // True when the path's metadata can be read; never fails.
  virtual bool Exists(const std::string& path) = 0;
  // Presses and releases a named key ("enter", "tab", ...).
  virtual base::Error Key(const std::string& name) = 0;
  // "play_pause", "next", "previous", "volume_up", "volume_down", "mute".
  virtual base::Error Media(const std::string& action) = 0;
  // name is "l", "r" or "m".
  virtual base::Error MouseButton(const std::string& name, bool down) = 0;
  virtual base::Error MouseMove(int dx, int dy) = 0;
  // Opens an app bundle (with arguments), a document, a folder or a link.
  virtual base::Error Open(const std::string& target, const std::vector<std::string>& args) = 0;
  // "shutdown", "restart", "sleep", "lock".
  virtual base::Error Power(const std::string& action) = 0;
  virtual base::Error Scroll(int dx, int dy) = 0;
  // level 0..100.
  virtual base::Error SetVolume(int level) = 0;
  virtual base::Error TypeText(const std::string& text) = 0;
};

// The system of this program: the macOS tools and CoreGraphics on macOS. The Mac program on Linux
// has the X11 display (XTest) for input and the not-available error for everything else; the
// Linux program adds the desktop's services (logind, MPRIS, PipeWire or PulseAudio). Loads
// nothing until first used.
std::shared_ptr<System> NewSystem(base::Logger log = {});

}  // namespace orvel::remote
