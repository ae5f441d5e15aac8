// Serving one joined connection; split out of Client so tests can drive it over a fake conn.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "realtime/client.h"
#include "realtime/conn.h"

namespace orvel::realtime::detail {

// Reads frames until the connection fails or the server ends the channel, with the heartbeat
// beside it; hands the channel's broadcasts to callback. Returns why it ended: the heartbeat's
// error if that failed, otherwise the read's, or "the server closed the channel".
base::Error serve(const base::Context& ctx, conn& c, const std::string& channel,
                  const Callback& callback, const Tuning& tuning);

}  // namespace orvel::realtime::detail
