// The live channel client: joins one channel of the backend's realtime service, keeps the
// connection alive with heartbeats, hands every broadcast to a callback, and rejoins after a
// lost connection until its context ends. It only receives; it never broadcasts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread.h"
#include "base/time.h"
#include "realtime/conn.h"
#include "remote/listener.h"

namespace orvel::realtime {

// Receives (application event name, raw JSON data) of each broadcast, on the reading task.
using Callback = remote::ListenCallback;

// Timings and test hooks. The defaults are the program's; tests shorten them.
struct Tuning {
  base::Duration JoinLimit = std::chrono::seconds(10);  // connect, join and reply
  base::Duration HeartbeatEvery = std::chrono::seconds(25);
  base::Duration HeartbeatLimit = std::chrono::seconds(10);  // per heartbeat send
  base::Duration FirstPause = std::chrono::seconds(1);       // before the first rejoin
  base::Duration MaxPause = std::chrono::seconds(15);
  base::Duration Stable = std::chrono::seconds(60);  // a connection served longer resets the pause
  base::NowFunc Now;                                 // measures how long a connection lived
  base::SleepFunc Sleep;      // the pause before a rejoin; must return early when the context ends
  std::string ExtraRootsPEM;  // certificates trusted beside the system's store (tests only)
  std::optional<TrustSources> Trust;  // replaces SystemTrust() (tests only)
};

class Client final : public remote::Listener {
 public:
  // The client of the realtime service under the backend's base address (http or https).
  static base::Result<std::shared_ptr<Client>> New(std::string_view baseURL, std::string_view key);

  // Ends every listening task and waits for them (a task whose own callback drops the last
  // reference detaches itself and ends by itself).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Joins the channel; on success returns at once and serves it in the background until ctx
  // ends, rejoining after losses. An error means the first join failed and nothing runs.
  base::Error Listen(const base::Context& ctx, const std::string& channel,
                     Callback callback) override;

  const std::string& endpoint() const { return endpoint_; }

  // Takes each log line (message only); absent means no log lines. Each Listen takes a copy of
  // Logf and tuning as they are when it is called.
  std::function<void(const std::string&)> Logf;
  Tuning tuning;

 private:
  Client();

  std::string endpoint_;
  std::string anonKey_;
  detail::target target_;

  base::Context life_ = base::Context::Background();  // ends when the client goes
  base::CancelFunc endLife_;
  base::ThreadGroup tasks_;  // last: joined first, while the rest is still there
};

}  // namespace orvel::realtime
