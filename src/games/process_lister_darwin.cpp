// The process list from libproc.

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "games/games.h"

// libproc's entry points (part of libSystem).
extern "C" {
int proc_listallpids(void* buffer, int buffersize);
int proc_pidpath(int pid, void* buffer, std::uint32_t buffersize);
}

namespace orvel::games {

namespace {

constexpr std::uint32_t kPathMax = 4096;

class libprocLister : public ProcessLister {
 public:
  base::Result<std::vector<std::int32_t>> Pids(const base::Context& ctx) override {
    if (ctx.done()) return ctx.err();
    int count = proc_listallpids(nullptr, 0);
    if (count <= 0) return base::Wrapf(base::FromErrno(errno), "listing processes");
    // Room for processes started between the two calls; when it is all used, ask again larger.
    for (int room = count + 64;; room *= 2) {
      std::vector<std::int32_t> pids(static_cast<std::size_t>(room));
      int n = proc_listallpids(pids.data(), room * static_cast<int>(sizeof(std::int32_t)));
      if (n <= 0) return base::Wrapf(base::FromErrno(errno), "listing processes");
      if (n < room || room > (1 << 22)) {
        pids.resize(static_cast<std::size_t>(std::min(n, room)));
        std::sort(pids.begin(), pids.end());
        return pids;
      }
    }
  }

  base::Result<std::string> Path(std::int32_t pid) override {
    char buf[kPathMax];
    int n = proc_pidpath(pid, buf, kPathMax);
    if (n <= 0) return base::FromErrno(errno != 0 ? errno : ESRCH);
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace

std::shared_ptr<ProcessLister> NewProcessLister() { return std::make_shared<libprocLister>(); }

}  // namespace orvel::games
