// The service's seven RPC functions as the agent sees them. Client implements it; tests fake it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvel::api {

struct PairAnswer {
  std::string Status;
  std::string UserCode;
  std::int64_t ExpiresIn = 0;
  std::string MachineID;
  std::string Name;
};

struct ReportAnswer {
  std::string Status;
  std::int64_t Interval = 0;
};

struct ReposAnswer {
  std::string Status;
  std::int64_t Interval = 0;
};

struct GamesAnswer {
  std::string Status;
};

// One queued command; Args is the raw JSON text of "args" (empty when absent).
struct Command {
  std::string ID;
  std::string Kind;
  base::RawJson Args;
};

struct CommandsAnswer {
  std::string Status;
  std::int64_t Interval = 0;
  std::vector<Command> Commands;
};

struct FinishAnswer {
  std::string Status;
};

// The records are passed as JSON values already encoded by their owners (the measurement,
// project and play-session records). `sessions`/`repos` must be arrays ("[]" when empty).
class Server {
 public:
  virtual ~Server() = default;
  virtual base::Result<FinishAnswer> CommandsFinish(const base::Context& ctx,
                                                    const std::string& token, const std::string& id,
                                                    bool ok, const base::OrderedJson& result) = 0;
  virtual base::Result<CommandsAnswer> CommandsTake(const base::Context& ctx,
                                                    const std::string& token) = 0;
  virtual base::Result<GamesAnswer> GameSessionsReport(const base::Context& ctx,
                                                       const std::string& token,
                                                       const base::OrderedJson& sessions) = 0;
  virtual base::Result<PairAnswer> PairPoll(const base::Context& ctx,
                                            const std::string& device_code) = 0;
  virtual base::Result<PairAnswer> PairStart(const base::Context& ctx,
                                             const std::string& device_code,
                                             const std::string& name,
                                             const base::OrderedJson& specs,
                                             const std::string& version) = 0;
  // specs absent: neither "p_specs" nor "p_agent_version" is sent.
  virtual base::Result<ReportAnswer> Report(const base::Context& ctx, const std::string& token,
                                            const base::OrderedJson& sample,
                                            const std::optional<base::OrderedJson>& specs,
                                            const std::string& version) = 0;
  virtual base::Result<ReposAnswer> ReposReport(const base::Context& ctx, const std::string& token,
                                                const base::OrderedJson& repos) = 0;
};

}  // namespace orvel::api
