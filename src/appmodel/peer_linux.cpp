#include <sys/socket.h>

#include "appmodel/peer.h"

namespace orvel::appmodel::detail {

std::optional<uid_t> peerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace orvel::appmodel::detail
