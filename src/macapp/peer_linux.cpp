/*
 * Reads the peer's credentials through the SO_PEERCRED socket option; the process and group ids
 * are dropped.
 */
#include <sys/socket.h>

#include "macapp/peer.h"

namespace orvel::macapp::detail {

std::optional<uid_t> peerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace orvel::macapp::detail
