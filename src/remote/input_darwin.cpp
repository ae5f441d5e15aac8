// macOS: the system actions over the real tools, and the CoreGraphics functions bound at run time.
#include <dlfcn.h>

#include "remote/detail.h"

namespace orvel::remote {

namespace detail {

namespace {

const char* const kFrameworks[] = {
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
};

template <class F>
bool bindSymbol(F& slot, const char* name, std::string& missing) {
  void* p = ::dlsym(RTLD_DEFAULT, name);
  if (p == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

base::Result<coreGraphics> loadCoreGraphics() {
  for (const char* path : kFrameworks) {
    // Kept open for the life of the process.
    if (::dlopen(path, RTLD_LAZY | RTLD_GLOBAL) == nullptr) {
      const char* why = ::dlerror();
      return base::Error::New(why ? why : std::string("cannot open ") + path);
    }
  }
  coreGraphics cg;
  std::string missing;
  bool ok = bindSymbol(cg.eventCreate, "CGEventCreate", missing) &&
            bindSymbol(cg.eventGetLocation, "CGEventGetLocation", missing) &&
            bindSymbol(cg.createMouseEvent, "CGEventCreateMouseEvent", missing) &&
            bindSymbol(cg.createScrollEvent, "CGEventCreateScrollWheelEvent2", missing) &&
            bindSymbol(cg.createKeyboardEvent, "CGEventCreateKeyboardEvent", missing) &&
            bindSymbol(cg.setUnicodeString, "CGEventKeyboardSetUnicodeString", missing) &&
            bindSymbol(cg.setIntegerField, "CGEventSetIntegerValueField", missing) &&
            bindSymbol(cg.post, "CGEventPost", missing) &&
            bindSymbol(cg.release, "CFRelease", missing) &&
            bindSymbol(cg.trusted, "AXIsProcessTrusted", missing);
  if (!ok) {
    return base::Errorf("CoreGraphics could not be loaded: symbol {} not found", missing);
  }
  return cg;
}

std::shared_ptr<System> NewPlatformSystem(base::Logger log) {
  return NewMacSystem(log, ToolRunner(), loadCoreGraphics);
}

}  // namespace detail

}  // namespace orvel::remote
