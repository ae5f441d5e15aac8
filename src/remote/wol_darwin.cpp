// Link-layer addresses as macOS's getifaddrs gives them (AF_LINK).
#include <net/if_dl.h>
#include <sys/socket.h>

#include <cstring>

#include "remote/detail.h"

namespace orvel::remote::detail {

// macOS 15 refuses local-network sends until the owner allows the app.
const bool kLocalNetworkPrivacy = true;

std::optional<MAC> hardwareAddr(const void* sa) {
  const auto* s = static_cast<const sockaddr*>(sa);
  if (s->sa_family != AF_LINK) return std::nullopt;
  const auto* dl = static_cast<const sockaddr_dl*>(sa);
  if (dl->sdl_alen != 6) return std::nullopt;
  MAC m;
  std::memcpy(m.data(), LLADDR(dl), 6);
  return m;
}

}  // namespace orvel::remote::detail
