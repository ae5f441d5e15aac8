// macOS: the system's anchors through Security.framework, opened at run time like the other
// frameworks, and /etc/ssl/cert.pem when they cannot be read.
#include <dlfcn.h>

#include <cstdint>

#include "realtime/trust.h"

namespace orvel::realtime {

namespace {

// CoreFoundation and Security, as far as the anchors need them.
using CFIndex = long;
struct functions {
  std::int32_t (*copyAnchors)(const void** anchors);  // SecTrustCopyAnchorCertificates
  CFIndex (*arrayCount)(const void* array);
  const void* (*arrayValue)(const void* array, CFIndex i);
  const void* (*copyData)(const void* certificate);  // SecCertificateCopyData
  CFIndex (*dataLength)(const void* data);
  const std::uint8_t* (*dataBytes)(const void* data);
  void (*release)(const void* object);
};

template <class F>
bool bind(F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
  return slot != nullptr;
}

base::Result<std::vector<std::string>> securityAnchors() {
  for (const char* path : {"/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation",
                           "/System/Library/Frameworks/Security.framework/Security"}) {
    if (::dlopen(path, RTLD_LAZY | RTLD_GLOBAL) == nullptr) {
      const char* why = ::dlerror();
      return base::Error::New(why ? why : std::string("cannot open ") + path);
    }
  }
  functions f{};
  if (!bind(f.copyAnchors, "SecTrustCopyAnchorCertificates") ||
      !bind(f.arrayCount, "CFArrayGetCount") || !bind(f.arrayValue, "CFArrayGetValueAtIndex") ||
      !bind(f.copyData, "SecCertificateCopyData") || !bind(f.dataLength, "CFDataGetLength") ||
      !bind(f.dataBytes, "CFDataGetBytePtr") || !bind(f.release, "CFRelease")) {
    return base::Error::New("Security.framework lacks a function the anchors need");
  }
  const void* anchors = nullptr;
  if (std::int32_t status = f.copyAnchors(&anchors); status != 0 || anchors == nullptr) {
    return base::Errorf("SecTrustCopyAnchorCertificates failed ({})", status);
  }
  std::vector<std::string> out;
  CFIndex n = f.arrayCount(anchors);
  for (CFIndex i = 0; i < n; i++) {
    const void* data = f.copyData(f.arrayValue(anchors, i));
    if (data == nullptr) continue;
    out.emplace_back(reinterpret_cast<const char*>(f.dataBytes(data)),
                     static_cast<std::size_t>(f.dataLength(data)));
    f.release(data);
  }
  f.release(anchors);
  return out;
}

}  // namespace

TrustSources SystemTrust() {
  TrustSources s;
  s.Anchors = securityAnchors;
  s.FallbackFile = "/etc/ssl/cert.pem";
  s.RequireSome = true;
  return s;
}

}  // namespace orvel::realtime
