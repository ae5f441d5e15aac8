#include "macui/bridge.h"

#include <dlfcn.h>

#include <mutex>

namespace orvel::macui {

base::Error load() {
  static std::once_flag once;
  static base::Error result;
  std::call_once(once, [] {
    void* appkit =
        ::dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_NOW | RTLD_GLOBAL);
    if (appkit == nullptr) {
      const char* why = ::dlerror();
      result = base::Wrapf(base::Error::New(why != nullptr ? why : "not found"), "loading AppKit");
      return;
    }
    result = base::Error::New("making the controller class: not built in this version");
  });
  return result;
}

void onMain(std::function<void()> fn) { (void)fn; }

}  // namespace orvel::macui
