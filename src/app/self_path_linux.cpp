/*
 * Reads the running executable's path from the /proc/self/exe link; an unreadable link gives an
 * empty string.
 */
#include <limits.h>
#include <unistd.h>

#include "app/entry.h"
#include "base/files.h"

namespace orvel::app {

std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return resolveSelf(std::string(buf, static_cast<std::size_t>(n)), startDir());
}

}  // namespace orvel::app
