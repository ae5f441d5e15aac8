// The service's RPC client: each operation is one JSON POST to /rest/v1/rpc/<function> (libcurl).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace orvel::api {

// The payload of the error for an answer whose HTTP status is outside 200-299; find it with
// err.As<HTTPError>(). The error's text is Text().
struct HTTPError {
  std::string Function;  // e.g. "machine_report"
  int Status = 0;        // the HTTP status code
  std::string Message;   // the service's explanation, possibly empty (see errorMessage)

  // "<function>: HTTP <status>: <message>", or "<function>: HTTP <status>" without a message.
  std::string Text() const;
};

// Limits of one request.
struct Limits {
  static constexpr std::int64_t kTimeoutMs = 20000;  // whole request, connect to last byte
  static constexpr std::size_t kMaxBody = 262144;    // answer bytes read; the rest is not read
};

namespace detail {
class Transport;

// Limits a handle to http and https: by names where libcurl knows that option (7.85 on), else by
// the older bit mask, as a Mac's system libcurl may be older than the headers it was built with.
// Each function answers a CURLcode; 0 is success, 48 an option this libcurl does not know.
base::Error restrictProtocols(const std::function<int(const char* names)>& byNames,
                              const std::function<int(long mask)>& byMask);
}  // namespace detail

// Safe to share between threads: it holds no mutable state of its own besides a pool of idle
// connections, and requests run concurrently.
class Client final : public Server {
 public:
  // baseURL with every trailing "/" removed.
  Client(std::string baseURL, std::string anonKey);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }

  base::Result<FinishAnswer> CommandsFinish(const base::Context& ctx, const std::string& token,
                                            const std::string& id, bool ok,
                                            const base::OrderedJson& result) override;
  base::Result<CommandsAnswer> CommandsTake(const base::Context& ctx,
                                            const std::string& token) override;
  base::Result<GamesAnswer> GameSessionsReport(const base::Context& ctx, const std::string& token,
                                               const base::OrderedJson& sessions) override;
  base::Result<PairAnswer> PairPoll(const base::Context& ctx,
                                    const std::string& device_code) override;
  base::Result<PairAnswer> PairStart(const base::Context& ctx, const std::string& device_code,
                                     const std::string& name, const base::OrderedJson& specs,
                                     const std::string& version) override;
  base::Result<ReportAnswer> Report(const base::Context& ctx, const std::string& token,
                                    const base::OrderedJson& sample,
                                    const std::optional<base::OrderedJson>& specs,
                                    const std::string& version) override;
  base::Result<ReposAnswer> ReposReport(const base::Context& ctx, const std::string& token,
                                        const base::OrderedJson& repos) override;

 private:
  // Posts `args` to the function and decodes a 2xx answer into `answer` (a JSON value; the
  // callers map it onto their records). Every error text begins with the function name.
  base::Error call(const base::Context& ctx, const std::string& function,
                   const base::OrderedJson& args, base::Json* answer);

  std::string baseURL_;
  std::string anonKey_;
  std::unique_ptr<detail::Transport> http_;
};

// A Client for the backend at baseURL with its publishable key.
std::shared_ptr<Client> New(std::string baseURL, std::string anonKey);

// The explanation in a Supabase/PostgREST error body {"code","message"}: "<code> <message>",
// or the message alone when there is no code; the message is cut to its first 200 bytes.
// Empty when the body is not such an object or the message is empty.
std::string errorMessage(std::string_view body);

}  // namespace orvel::api
