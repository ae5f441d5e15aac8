// Where the live channel's TLS takes the certificates it trusts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvel::realtime {

// A bundled or Homebrew libcrypto's default paths are not the Mac's keychain, so on a Mac the
// system's anchors are added from Security.framework, with a PEM file as the fallback.
struct TrustSources {
  bool DefaultPaths = true;  // OpenSSL's own default file and folder
  // The DER of each system anchor; null when the system has no such source.
  std::function<base::Result<std::vector<std::string>>()> Anchors;
  std::string FallbackFile;  // PEM certificates, read when the anchors gave none
  // Fail when the store ends up empty; OpenSSL's default folder is read lazily and so cannot be
  // counted, which is why Linux, where that folder is the system's store, does not ask.
  bool RequireSome = false;
};

// The sources of this system: the default paths on Linux; on a Mac, also the anchors of
// Security.framework (opened at run time) and /etc/ssl/cert.pem.
TrustSources SystemTrust();

namespace detail {
// Fills ctx's store from the sources, then adds extraPEM (tests' roots). With RequireSome, an
// empty store fails with "no trusted certificate was found", saying why each source gave none.
base::Error loadTrust(SSL_CTX* ctx, const TrustSources& sources, const std::string& extraPEM);
}  // namespace detail

}  // namespace orvel::realtime
