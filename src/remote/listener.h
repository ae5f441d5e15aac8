// The live channel as the remote-control object sees it. realtime::Client implements it.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvel::remote {

// Receives (application event name, raw JSON payload) of every broadcast on the channel, on the
// channel's reading task.
using ListenCallback = std::function<void(const std::string& event, const base::RawJson& payload)>;

class Listener {
 public:
  virtual ~Listener() = default;
  // Joins the channel; on success returns at once and keeps serving it in the background until
  // ctx ends. An error means the first join failed and nothing runs in the background.
  virtual base::Error Listen(const base::Context& ctx, const std::string& channel,
                             ListenCallback callback) = 0;
};

}  // namespace orvel::remote
