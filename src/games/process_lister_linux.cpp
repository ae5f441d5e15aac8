// The process list from /proc.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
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

  base::Result<std::vector<std::string>> Args(std::int32_t pid) override {
    auto raw =
        base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline", kMaxArgsBytes, {.head = true});
    if (!raw.ok()) return raw.error();
    std::vector<std::string> args;
    std::string_view rest = *raw;
    while (!rest.empty()) {
      std::size_t end = rest.find('\0');
      args.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return args;
  }

  base::Result<std::int32_t> Parent(std::int32_t pid) override {
    // "pid (name) state ppid ...": the name may hold anything, so the fields follow its last ')'.
    auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096, {.head = true});
    if (!stat.ok()) return stat.error();
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return base::Errorf("no parent in /proc/{}/stat", pid);
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    auto fields = base::Fields(rest);
    if (fields.size() < 2) return base::Errorf("no parent in /proc/{}/stat", pid);
    auto ppid = base::ParseInt64(fields[1]);
    if (!ppid || *ppid < 0 || *ppid > 0x7fffffff) {
      return base::Errorf("no parent in /proc/{}/stat", pid);
    }
    return static_cast<std::int32_t>(*ppid);
  }
};

}  // namespace

std::shared_ptr<ProcessLister> NewProcessLister() { return std::make_shared<procLister>(); }

}  // namespace orvel::games
