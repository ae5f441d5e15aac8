// One WebSocket connection with its own event loop thread (the Beast code is in conn_*.cpp).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "realtime/trust.h"

namespace orvel::realtime::detail {

// Where to connect, taken apart from the endpoint address.
struct target {
  bool tls = false;
  std::string host;        // name or address, IPv6 without brackets
  std::string port;        // always set (80/443 by default)
  std::string hostHeader;  // host[:port] as in the address
  std::string resource;    // path and query
};

struct dialOptions {
  std::size_t readLimit = 65536;
  TrustSources trust;
  std::string extraRootsPEM;
};

// A connection whose reads and writes run on its own io_context thread; the calling threads only
// wait for the results. At most one read and one write are in flight; the heartbeat is the only
// writer once it has started.
class conn {
 public:
  virtual ~conn() = default;  // closes at once and joins the thread

  // Sends one text message; fails with ctx.err() when ctx ends first.
  virtual base::Error write(const base::Context& ctx, const std::string& text) = 0;
  // Receives one message (text or binary), at most readLimit bytes.
  virtual base::Result<std::string> read(const base::Context& ctx) = 0;
  // Every `every`, sends next() with a limit of `limit` each; the first failure goes to
  // failed(), on the connection's thread, and the heartbeat stops.
  virtual void startHeartbeat(base::Duration every, base::Duration limit,
                              std::function<std::string()> next,
                              std::function<void(base::Error)> failed) = 0;
  // Drops the connection at once (no closing handshake); pending operations fail.
  virtual void abort() = 0;
};

// Connects (TCP, TLS for wss, WebSocket handshake) before ctx ends.
base::Result<std::unique_ptr<conn>> dial(const base::Context& ctx, const target& t,
                                         const dialOptions& o);

}  // namespace orvel::realtime::detail
