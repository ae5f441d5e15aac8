#include "base/fd.h"

#include <fcntl.h>

#include <cerrno>

namespace orvel::base {

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return FromErrno(errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return p;
}

}  // namespace orvel::base
