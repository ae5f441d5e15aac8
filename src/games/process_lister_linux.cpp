// The process list from /proc.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "games/games.h"

namespace orvel::games {

namespace {

class procLister : public ProcessLister {
 public:
  base::Result<std::vector<std::int32_t>> Pids(const base::Context& ctx) override {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return base::Wrapf(base::FromErrno(errno), "listing processes");
    std::vector<std::int32_t> pids;
    while (dirent* e = ::readdir(d)) {
      if (ctx.done()) {
        ::closedir(d);
        return ctx.err();
      }
      auto n = base::ParseUint64(e->d_name);
      if (n && *n > 0 && *n <= 0x7fffffff) pids.push_back(static_cast<std::int32_t>(*n));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  base::Result<std::string> Path(std::int32_t pid) override {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0) return base::FromErrno(errno);
    if (static_cast<std::size_t>(n) == sizeof buf) return base::FromErrno(ENAMETOOLONG);
    return std::string(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace

std::shared_ptr<ProcessLister> NewProcessLister() { return std::make_shared<procLister>(); }

}  // namespace orvel::games
