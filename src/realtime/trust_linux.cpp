// Linux: OpenSSL's default paths are the distribution's store.
#include "realtime/trust.h"

namespace orvel::realtime {

TrustSources SystemTrust() { return TrustSources{}; }

}  // namespace orvel::realtime
