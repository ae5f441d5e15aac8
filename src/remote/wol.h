// Wake-on-LAN magic packets and this machine's own network identity.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/remote.h"

namespace orvel::remote {

// Colons, hyphens (two-digit groups) or dots (four-digit groups), either case; six bytes, not all
// zero and not all 0xFF. Otherwise "not a network card address".
base::Result<MAC> ParseMAC(std::string_view text);

// Six 0xFF bytes and the address sixteen times: 102 bytes.
std::string MagicPacket(const MAC& mac);

// Sends the magic packet, three times, to the local directed broadcasts, 255.255.255.255 and the
// given broadcast when it is a LAN one, on ports 9 and 7. Returns how many packets went out.
base::Result<int> Wake(const MAC& mac, const std::string& broadcast);

// The card, broadcast address and interface that the default route uses; none when unknown.
std::optional<NetInfo> LocalNet();

}  // namespace orvel::remote
