#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include <vector>

#include "app/entry.h"

// From the system's dyld; declared here rather than taken from a header.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

namespace orvel::app {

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
