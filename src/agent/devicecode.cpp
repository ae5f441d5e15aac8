/*
 * Makes a device code from 32 random bytes as URL-safe text, or returns the wrapped error.
 */
#include "agent/agent.h"
#include "base/crypto.h"

namespace orvel::agent {

base::Result<std::string> newDeviceCode() {
  auto bytes = base::RandomBytes(32);
  if (!bytes.ok()) return base::Wrapf(bytes.error(), "generating a device code");
  return base::Base64URLEncode(*bytes);
}

}  // namespace orvel::agent
