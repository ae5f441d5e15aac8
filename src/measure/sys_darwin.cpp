#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include "measure/detail.h"

namespace orvel::measure::detail {

// statfs, not statvfs: its block counts are 64-bit, so large disks are not scaled down.
std::optional<FsStats> statFS(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  return FsStats{static_cast<std::uint64_t>(st.f_blocks), static_cast<std::uint64_t>(st.f_bsize),
                 static_cast<std::uint64_t>(st.f_bavail)};
}

// macOS has no processor affinity: every online processor is usable.
int usableProcessors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace orvel::measure::detail
