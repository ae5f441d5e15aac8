#include "appmodel/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "appmodel/peer.h"
#include "base/fd.h"
#include "base/strings.h"
#include "base/thread.h"

namespace orvel::appmodel {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 4096;
constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr auto kAskRetry = std::chrono::milliseconds(200);
constexpr auto kTurnAwayLogEvery = std::chrono::minutes(1);

base::Error timeoutError() {
  return base::Error::OfKind("i/o timeout", base::ErrDeadlineExceeded());
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

void setCloexecNonblock(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

int newSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) setCloexecNonblock(fd);
  return fd;
}

base::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::FromErrno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until fd is ready for `events`, the deadline passes, or stopFd (if any) becomes readable.
// Returns 1 when ready, 0 on stop, or an error.
base::Result<int> waitFor(int fd, short events, Steady::time_point deadline, int stopFd) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return timeoutError();
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FromErrno(errno);
    }
    if (n == 0) continue;  // the deadline check above decides
    if (stopFd >= 0 && fds[1].revents != 0) return 0;
    return 1;
  }
}

// Reads up to and including the first line feed.
base::Result<std::string> readLine(int fd, Steady::time_point deadline, int stopFd) {
  std::string line;
  char buf[kMaxLine];
  for (;;) {
    base::Result<int> ready = waitFor(fd, POLLIN, deadline, stopFd);
    if (!ready.ok()) return ready.error();
    if (*ready == 0) return base::ErrCanceled();
    // Byte by byte up to the line feed would be slow; peek so nothing after it is taken.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return base::FromErrno(errno);
    }
    if (n == 0) return base::Error::New("connection closed before the end of the line");
    const char* lf = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    std::size_t take = lf ? static_cast<std::size_t>(lf - buf) + 1 : static_cast<std::size_t>(n);
    ssize_t got = ::recv(fd, buf, take, 0);
    if (got < 0) return base::FromErrno(errno);
    line.append(buf, static_cast<std::size_t>(got));
    if (lf && static_cast<std::size_t>(got) == take) return line;
    if (line.size() >= kMaxLine) return base::Error::New("line too long");
  }
}

base::Error writeAll(int fd, std::string_view data, Steady::time_point deadline, int stopFd) {
  int flags = 0;
#ifdef MSG_NOSIGNAL
  flags = MSG_NOSIGNAL;
#endif
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::FromErrno(errno);
    base::Result<int> ready = waitFor(fd, POLLOUT, deadline, stopFd);
    if (!ready.ok()) return ready.error();
    if (*ready == 0) return base::ErrCanceled();
  }
  return {};
}

// A pipe that turns readable when a context ends, so that a poll ends with it (-1 when no pipe
// could be made: the poll then ends only with its deadline).
class endPipe {
 public:
  explicit endPipe(const base::Context& ctx) {
    auto p = base::MakePipe();
    if (!p.ok()) return;
    pipe_ = std::move(*p);
    hook_ = ctx.on_cancel([w = pipe_.write.get()] { (void)!::write(w, "x", 1); });
  }
  ~endPipe() { hook_ = base::CancelHook(); }  // not running, and never again, before the pipe goes
  endPipe(const endPipe&) = delete;
  endPipe& operator=(const endPipe&) = delete;
  int fd() const { return pipe_.read.get(); }

 private:
  base::Pipe pipe_;
  base::CancelHook hook_;
};

base::Result<Reply> askOnce(const base::Context& ctx, const std::string& dir,
                            const Request& request) {
  endPipe ended(ctx);
  const int stop = ended.fd();
  std::string path = SocketPath(dir);
  base::Result<sockaddr_un> addr = address(path);
  if (!addr.ok()) return base::Wrapf(addr.error(), "connecting to {}", path);
  int fd = newSocket();
  if (fd < 0) return base::Wrapf(base::FromErrno(errno), "connecting to {}", path);
  base::Fd owned(fd);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS) return base::Wrapf(base::FromErrno(errno), "connecting to {}", path);
    base::Result<int> ready = waitFor(fd, POLLOUT, Steady::now() + kConnectTimeout, stop);
    if (!ready.ok()) return base::Wrapf(ready.error(), "connecting to {}", path);
    if (*ready == 0) return ctx.err();
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return base::Wrapf(base::FromErrno(soErr), "connecting to {}", path);
  }

  auto deadline = Steady::now() + kExchangeTimeout;
  if (base::Error e = writeAll(fd, request.line(), deadline, stop); e) {
    if (ctx.done()) return ctx.err();
    return base::Wrapf(e, "sending the request");
  }
  base::Result<std::string> line = readLine(fd, deadline, stop);
  if (!line.ok()) {
    if (ctx.done()) return ctx.err();
    return base::Wrapf(line.error(), "reading the answer");
  }
  std::string_view answer = base::TrimSpace(*line);
  if (answer == ReplyOK || answer == ReplyBye) return Reply(answer);
  return base::Errorf("unexpected answer {}", base::QuoteForLog(*line));
}

}  // namespace

namespace detail {
std::function<void()>& beforeThreadStart() {
  static std::function<void()> hook;
  return hook;
}
}  // namespace detail

std::string Request::line() const {
  if (Quit) return "quit\n";
  return "show " + oneLine(Version) + "\t" + oneLine(Program) + "\n";
}

std::string SocketPath(const std::string& dir) { return base::JoinPath(dir, "agent.sock"); }

base::Result<Request> parseRequest(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  Request r;
  if (line == "quit") {
    r.Quit = true;
    return r;
  }
  if (line.size() >= 5 && line.starts_with("show ")) {
    std::string_view rest = line.substr(5);
    std::size_t tab = rest.find('\t');
    r.Version = std::string(rest.substr(0, tab));
    if (tab != std::string_view::npos) r.Program = std::string(rest.substr(tab + 1));
    return r;
  }
  return base::Errorf("unknown request {}", base::QuoteForLog(line));
}

Reply Decide(const Request& request, const std::string& version, const std::string& program) {
  if (!request.Quit && request.Version == version &&
      base::CleanPath(request.Program) == base::CleanPath(program)) {
    return ReplyOK;
  }
  return ReplyBye;
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& dir, Handler handler,
                                               LogFunc logf, base::Duration timeout,
                                               base::Duration requestTimeout) {
  std::string path = SocketPath(dir);
  (void)::unlink(path.c_str());  // left by an earlier run
  base::Result<sockaddr_un> addr = address(path);
  if (!addr.ok()) return base::Wrapf(addr.error(), "listening on {}", path);
  base::Fd fd(newSocket());
  if (fd.get() < 0) return base::Wrapf(base::FromErrno(errno), "listening on {}", path);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return base::Wrapf(base::FromErrno(errno), "listening on {}", path);
  }
  (void)::chmod(path.c_str(), 0600);
  std::unique_ptr<Listener> l(
      new Listener(std::move(fd), std::move(handler), std::move(logf), timeout, requestTimeout));
  auto stop = base::MakePipe();
  if (!stop.ok()) {
    return base::Wrapf(stop.error(), "listening on {}", path);  // the destructor closes the socket
  }
  l->stop_ = std::move(*stop);
  try {
    l->acceptor_ = base::NamedThread("socket", [raw = l.get()] { raw->acceptLoop(); });
  } catch (const std::system_error& e) {
    return base::Wrapf(base::Error::New(e.what()), "listening on {}: starting a thread", path);
  }
  return l;
}

Listener::Listener(base::Fd fd, Handler handler, LogFunc logf, base::Duration timeout,
                   base::Duration requestTimeout)
    : fd_(std::move(fd)),
      handler_(std::move(handler)),
      logf_(std::move(logf)),
      timeout_(timeout),
      requestTimeout_(std::min(requestTimeout, timeout)) {
  std::tie(closing_, close_) = base::WithCancel(base::Context::Background());
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  std::call_once(closed_, [this] {
    close_();
    if (stop_.write.get() >= 0) (void)!::write(stop_.write.get(), "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    // No new connections now; the stop pipe ends the ones still being served.
    conns_.Join();
    fd_.reset();
    stop_ = {};
  });
}

void Listener::acceptLoop() {
  for (;;) {
    // While every slot is taken, nothing is accepted: newcomers wait in the listen backlog.
    if (!conns_.WaitForRoom(closing_)) return;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logf("socket: {}", base::Wrapf(base::FromErrno(errno), "accept"));
      return;
    }
    if (fds[1].revents != 0) return;  // closed
    base::Fd conn(::accept(fd_.get(), nullptr, nullptr));
    if (conn.get() < 0) {
      // A client that gave up before we took it, or a wake-up with nothing to take.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      logf("socket: {}", base::Wrapf(base::FromErrno(errno), "accept"));
      return;
    }
    setCloexecNonblock(conn.get());
    uid_t self = ::geteuid();
    std::optional<uid_t> peer = detail::peerUID(conn.get());
    if (!peer || (*peer != self && *peer != 0)) {
      logf("socket: refusing a connection from another user ({})",
           peer ? std::to_string(*peer) : std::string("unknown"));
      continue;
    }
    try {
      if (const auto& before = detail::beforeThreadStart()) before();
      // Shared only so that the thread's function can be copied; serve takes it over.
      auto owned = std::make_shared<base::Fd>(std::move(conn));
      conns_.Go("socket conn", [this, owned] { serve(std::move(*owned)); });
    } catch (const std::system_error& e) {
      turnAway(std::move(conn), fmt::format("cannot start a thread: {}", e.what()));
    }
  }
}

void Listener::turnAway(base::Fd conn, std::string_view why) {
  conn.reset();
  turnedAway_++;
  auto now = Steady::now();
  if (lastTurnedAway_ != Steady::time_point{} && now - lastTurnedAway_ < kTurnAwayLogEvery) return;
  logf("socket: turned away {} connection(s) ({})", turnedAway_, why);
  turnedAway_ = 0;
  lastTurnedAway_ = now;
}

void Listener::serve(base::Fd owned) {
  const int fd = owned.get();
  auto start = Steady::now();
  auto deadline = start + timeout_;
  base::Result<std::string> line = readLine(fd, start + requestTimeout_, stop_.read.get());
  if (!line.ok()) {
    if (!line.error().Is(base::ErrCanceled())) logf("socket: reading a request: {}", line.error());
  } else if (base::Result<Request> req = parseRequest(*line); !req.ok()) {
    logf("socket: {}", req.error());
  } else {
    Reply reply = handler_(*req);
    (void)writeAll(fd, reply + "\n", deadline, stop_.read.get());
  }
}

base::Result<Reply> Ask(const std::string& dir, const Request& request, base::Duration timeout,
                        base::NowFunc now, SleepFn sleep) {
  return Ask(base::Context::Background(), dir, request, timeout, std::move(now), std::move(sleep));
}

base::Result<Reply> Ask(const base::Context& ctx, const std::string& dir, const Request& request,
                        base::Duration timeout, base::NowFunc now, SleepFn sleep) {
  if (!now) now = base::Now;
  if (!sleep) sleep = [&ctx](base::Duration d) { (void)ctx.wait_for(d); };
  base::Time deadline = now() + timeout;
  for (;;) {
    if (ctx.done()) return ctx.err();
    base::Result<Reply> r = askOnce(ctx, dir, request);
    if (r.ok() || ctx.done() || now() >= deadline) return r;
    sleep(kAskRetry);
  }
}

}  // namespace orvel::appmodel
