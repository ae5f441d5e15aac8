#include <limits.h>
#include <unistd.h>

#include "app/entry.h"
#include "base/files.h"

namespace orvel::app {

namespace {
// The working directory when the process started, for a relative reported path.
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
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return resolveSelf(std::string(buf, static_cast<std::size_t>(n)), startDir());
}

}  // namespace orvel::app
