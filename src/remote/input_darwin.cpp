// macOS: the CoreGraphics functions bound at run time.
#include <dlfcn.h>

#include "remote/detail.h"

namespace orvel::remote {

namespace detail {

namespace {

// Opens three system frameworks, fills a table of function pointers by name, and gives the macOS
// System the loader itself rather than its result. The frameworks must be opened first, because
// the symbol lookup searches what is already loaded. Any failure returns an error, so a partly
// filled table never leaves the loader.
const char* const kFrameworks[] = {
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics",
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
};

// The slot's own type decides the cast, so nothing checks that it matches the real function. On
// failure the slot is untouched and missing keeps the first name that failed.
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

// NSEvent's doubleClickInterval, the owner's setting in seconds; 0 when AppKit is not at hand.
double doubleClickInterval() {
  if (::dlopen("/usr/lib/libobjc.A.dylib", RTLD_LAZY | RTLD_GLOBAL) == nullptr ||
      ::dlopen("/System/Library/Frameworks/AppKit.framework/AppKit", RTLD_LAZY | RTLD_GLOBAL) ==
          nullptr) {
    return 0;
  }
  auto getClass = reinterpret_cast<void* (*)(const char*)>(::dlsym(RTLD_DEFAULT, "objc_getClass"));
  auto selector =
      reinterpret_cast<void* (*)(const char*)>(::dlsym(RTLD_DEFAULT, "sel_registerName"));
  void* send = ::dlsym(RTLD_DEFAULT, "objc_msgSend");
  if (getClass == nullptr || selector == nullptr || send == nullptr) return 0;
  void* cls = getClass("NSEvent");
  if (cls == nullptr) return 0;
  // A double comes back in a floating-point register on both arm64 and x86_64.
  double seconds =
      reinterpret_cast<double (*)(void*, void*)>(send)(cls, selector("doubleClickInterval"));
  return seconds > 0 && seconds < 10 ? seconds : 0;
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
  cg.clickInterval = doubleClickInterval();
  return cg;
}

}  // namespace detail

}  // namespace orvel::remote
