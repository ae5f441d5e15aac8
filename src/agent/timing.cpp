/*
 * Works out the loops' waits: growing retry pauses, and service intervals held within limits.
 */
#include <algorithm>

#include "agent/agent.h"

namespace orvel::agent {

using std::chrono::minutes;
using std::chrono::seconds;

// Successive calls give 5, 10, 20, 40, 60 and then 60 s again, as twice 40 is capped.
base::Duration backoff::wait() {
  base::Duration d = next == base::Duration::zero() ? base::Duration(seconds(5)) : next;
  next = std::min<base::Duration>(2 * d, seconds(60));
  return d;
}

base::Duration reportInterval(std::int64_t n) {
  if (n <= 0) return seconds(10);
  return seconds(std::clamp<std::int64_t>(n, 1, 60));
}

// 0 gives ten minutes, 30 gives 60 s and 7200 gives one hour.
base::Duration reposInterval(std::int64_t n) {
  if (n <= 0) return minutes(10);
  return seconds(std::clamp<std::int64_t>(n, 60, 3600));
}

}  // namespace orvel::agent
