// The control socket: a newly started copy (or a terminal command) asks the running app, one line
// each way, to show itself or to step aside.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"
#include "base/time.h"

namespace orvel::appmodel {

// "ok": the running copy stays and shows itself. "bye": it quits; the sender may take over.
using Reply = std::string;
inline constexpr const char* ReplyOK = "ok";
inline constexpr const char* ReplyBye = "bye";

struct Request {
  bool Quit = false;
  std::string Version;
  std::string Program;

  // "quit\n", or "show <version>\t<program>\n" with line feeds and TABs in the values turned
  // into blanks.
  std::string line() const;
};

// Takes one finished log line.
using LogFunc = std::function<void(std::string_view)>;
using Handler = std::function<Reply(const Request&)>;
using SleepFn = std::function<void(base::Duration)>;

// Connections served at once; while that many are, newcomers wait in the listen backlog.
inline constexpr std::size_t kMaxConnections = 16;
// How long a connection may take to send its request line, so that clients that send nothing
// cannot hold the slots.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(1);

namespace detail {
// Runs before each serving thread starts. Tests make it throw to see a start that fails.
std::function<void()>& beforeThreadStart();
}  // namespace detail

// dir/agent.sock.
std::string SocketPath(const std::string& dir);

// Parses a request line (trailing CR and LF removed); "unknown request %q" otherwise.
base::Result<Request> parseRequest(std::string_view line);

// "ok" only for a show request of this very version from this very place (paths compared after
// cleaning); "bye" otherwise.
Reply Decide(const Request& request, const std::string& version, const std::string& program);

class Listener;

// Listens on SocketPath(dir) (a stale socket file is removed first, the new one is made 0600).
// Each connection gets `timeout` for its request and reply, of which at most `requestTimeout`
// for the request line. Log lines begin with "socket: ". Only processes of this user (or the
// superuser) are served.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& dir, Handler handler,
                                               LogFunc logf,
                                               base::Duration timeout = std::chrono::seconds(5),
                                               base::Duration requestTimeout = kRequestTimeout);

// Serves the control socket until Close. The handler and logf may run on several threads at once.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Stops accepting, ends the connections being served and joins every thread. Idempotent. Must
  // not be called from inside the handler.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string&, Handler, LogFunc,
                                                        base::Duration, base::Duration);
  Listener(base::Fd fd, Handler handler, LogFunc logf, base::Duration timeout,
           base::Duration requestTimeout);
  void acceptLoop();
  void serve(base::Fd conn);
  // Closes a connection that cannot be served now; says why at most once a minute.
  void turnAway(base::Fd conn, std::string_view why);
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    if (logf_) logf_(fmt::format(f, std::forward<A>(args)...));
  }

  base::Fd fd_;
  base::Pipe stop_;  // readable once Close starts
  Handler handler_;
  LogFunc logf_;
  base::Duration timeout_, requestTimeout_;
  base::Context closing_ = base::Context::Background();  // ends when Close starts
  base::CancelFunc close_;
  std::thread acceptor_;
  base::ThreadGroup conns_{kMaxConnections};
  std::once_flag closed_;
  std::chrono::steady_clock::time_point lastTurnedAway_{};  // acceptor thread only
  std::size_t turnedAway_ = 0;                              // since the last log line
};

// Sends one request and returns the reply, trying again every 200 ms until `timeout` has passed
// (timeout 0: one attempt). now/sleep are for tests.
base::Result<Reply> Ask(const std::string& dir, const Request& request, base::Duration timeout,
                        base::NowFunc now = {}, SleepFn sleep = {});
// The same, ending at once with ctx's error when ctx ends, whatever it is waiting for.
base::Result<Reply> Ask(const base::Context& ctx, const std::string& dir, const Request& request,
                        base::Duration timeout, base::NowFunc now = {}, SleepFn sleep = {});

}  // namespace orvel::appmodel
