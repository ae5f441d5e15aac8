// Link-layer addresses as Linux's getifaddrs gives them (AF_PACKET).
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstring>

#include "remote/detail.h"

namespace orvel::remote::detail {

const bool kLocalNetworkPrivacy = false;

std::optional<MAC> hardwareAddr(const void* sa) {
  const auto* s = static_cast<const sockaddr*>(sa);
  if (s->sa_family != AF_PACKET) return std::nullopt;
  const auto* ll = static_cast<const sockaddr_ll*>(sa);
  // sockaddr_ll has room for eight address bytes, so the length is checked first; a shorter or
  // longer address must not be copied as if it were six.
  if (ll->sll_halen != 6) return std::nullopt;
  MAC m;
  std::memcpy(m.data(), ll->sll_addr, 6);
  return m;
}

}  // namespace orvel::remote::detail
