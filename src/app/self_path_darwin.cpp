#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include <vector>

#include "app/entry.h"

// From the system's dyld; declared here rather than taken from a header.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

namespace orvel::app {

namespace {
const std::string& startDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  }();
  return dir;
}
[[maybe_unused]] const bool kStartDirTaken = !startDir().empty();
}  // namespace

std::string selfPath() {
  uint32_t size = PATH_MAX;
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  }
  return resolveSelf(std::string(buf.data()), startDir());
}

}  // namespace orvel::app
