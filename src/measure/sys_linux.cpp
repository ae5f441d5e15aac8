#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "measure/detail.h"

namespace orvel::measure::detail {

std::optional<FsStats> statFS(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // POSIX counts f_blocks and f_bavail in units of f_frsize, not f_bsize.
  return FsStats{static_cast<std::uint64_t>(st.f_blocks), static_cast<std::uint64_t>(st.f_frsize),
                 static_cast<std::uint64_t>(st.f_bavail)};
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the affinity call fails, for instance because the kernel's mask is larger than
  // cpu_set_t.
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace orvel::measure::detail
