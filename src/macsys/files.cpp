// Atomic writes and path comparison for the files of the login service.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "macsys/service.h"

namespace orvel::macsys::detail {

namespace {

base::Error joined(const std::vector<base::Error>& errs) {
  std::string text;
  for (const base::Error& e : errs) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  return base::Error::WithCause(text, errs.front());
}

// Flushes the folder so the rename itself survives a power loss; best effort.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Error writeAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string dir = base::DirName(path);
  std::string name = base::BaseName(path);
  base::Result<base::TempFile> made = base::CreateTemp(dir, name + ".", ".tmp");
  if (!made.ok()) return base::Wrapf(made.error(), "writing {}", path);
  int fd = made->fd;
  const std::string tmp = made->path;

  // Each step is tried even after an earlier one failed, so every cause is reported.
  std::vector<base::Error> errs;
  if (base::Error e = base::WriteAll(fd, data); e) errs.push_back(e);
  // On disk before the rename: a power loss must not leave an empty file in the target's place.
  if (::fsync(fd) != 0) errs.push_back(base::FromErrno(errno));
  if (::close(fd) != 0) errs.push_back(base::FromErrno(errno));
  if (::chmod(tmp.c_str(), static_cast<mode_t>(mode)) != 0) errs.push_back(base::FromErrno(errno));
  if (!errs.empty()) {
    ::unlink(tmp.c_str());
    return base::Wrapf(joined(errs), "writing {}", path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error e = base::FromErrno(errno);
    ::unlink(tmp.c_str());
    return base::Wrapf(e, "replacing {}", path);
  }
  syncDir(dir);
  return {};
}

bool samePlace(const std::string& a, const std::string& b) {
  auto resolve = [](const std::string& p, std::string& out) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) return false;
    out = buf;
    return true;
  };
  std::string ra, rb;
  if (resolve(a, ra) && resolve(b, rb)) return ra == rb;
  return base::CleanPath(a) == base::CleanPath(b);
}

}  // namespace orvel::macsys::detail
