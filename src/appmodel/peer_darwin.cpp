#include <unistd.h>

#include "appmodel/peer.h"

namespace orvel::appmodel::detail {

std::optional<uid_t> peerUID(int fd) {
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

}  // namespace orvel::appmodel::detail
