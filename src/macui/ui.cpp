#include "macui/ui.h"

#include "macui/bridge.h"

namespace orvel::macui {

base::Error Run(const Options& options) {
  if (base::Error e = load(); e) return e;
  return base::Error::New("the menu-bar interface is not built in this version");
}

base::Error Warn(const std::string& title, const std::string& message) {
  if (base::Error e = load(); e) return e;
  return base::Error::New("the menu-bar interface is not built in this version");
}

void Show() {}

}  // namespace orvel::macui
