// The user id of the process at the other end of a Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace orvel::appmodel::detail {

// nullopt when the system cannot tell.
std::optional<uid_t> peerUID(int fd);

}  // namespace orvel::appmodel::detail
