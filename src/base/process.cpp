#include "base/process.h"

#include <sys/resource.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/fd.h"
#include "base/scope.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

extern char** environ;

namespace orvel::base {

namespace {

// Pipes are made and handed to a child under one lock, so a child spawned by another thread at
// the same moment never inherits our pipe's write end (which would hold our reader open).
std::mutex& spawnMutex() {
  static std::mutex m;
  return m;
}

std::string envKey(const std::string& entry) {
  auto eq = entry.find('=');
  // Cuts at the first "=", so "A=b=c" has the key "A"; an entry without "=" is its own key.
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::set<std::string> replaced;
  for (const auto& e : extra) replaced.insert(envKey(e));
  std::vector<std::string> out;
  for (char** p = environ; p != nullptr && *p != nullptr; p++) {
    std::string e = *p;
    if (replaced.count(envKey(e)) == 0) out.push_back(std::move(e));
  }
  // Inherited entries with a replaced key were left out above, so with LC_ALL=fr_FR.UTF-8
  // inherited and LC_ALL=C in extra the child sees only the second. Duplicate keys within extra
  // are all passed on.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool executable(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because directories usually pass the X_OK test too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Pointers to the strings' bytes, ending with a null, as exec takes them.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// stdin from /dev/null; stdout (and stderr when merged) to out, or everything to /dev/null when
// out is -1.
void setFiles(posix_spawn_file_actions_t* fa, int out, bool mergeStderr) {
  posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (out < 0) {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    return;
  }
  posix_spawn_file_actions_adddup2(fa, out, 1);
  if (mergeStderr) {
    posix_spawn_file_actions_adddup2(fa, out, 2);
  } else {
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }
}

// Its own process group, so a kill reaches what it started too; default signal handling.
void setAttributes(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  sigaddset(&deflt, SIGINT);
  sigaddset(&deflt, SIGTERM);
  posix_spawnattr_setsigdefault(attr, &deflt);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setflags(attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts prog with opts' arguments and environment. With output, the child's stdout goes to a
// new pipe whose read end output receives; without, its output goes nowhere.
Result<pid_t> spawn(const std::string& prog, const ProcessOptions& opts, Fd* output) {
  std::vector<std::string> env = childEnv(opts.extraEnv);
  std::vector<char*> envp = cStrings(env);
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argvp = cStrings(args);

  std::lock_guard<std::mutex> lock(spawnMutex());
  Pipe pipe;  // after the lock: our write end is closed before another spawn can start
  if (output != nullptr) {
    auto made = MakePipe();
    if (!made.ok()) return Wrapf(made.error(), "exec {}", Quote(opts.argv[0]));
    pipe = std::move(*made);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  ScopeExit destroyFiles([&fa] { posix_spawn_file_actions_destroy(&fa); });
  setFiles(&fa, pipe.write.get(), opts.mergeStderr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ScopeExit destroyAttributes([&attr] { posix_spawnattr_destroy(&attr); });
  setAttributes(&attr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argvp.data(), envp.data());
  if (rc != 0) return Wrapf(FromErrno(rc), "fork/exec {}", prog);
  if (output != nullptr) *output = std::move(pipe.read);
  return pid;
}

// A started child: killed at most once, and never once reaped (its pid may be reused then).
class child {
 public:
  explicit child(pid_t pid) : pid_(pid) {}

  // Kills its process group and itself; any thread.
  void kill() {
    std::lock_guard<std::mutex> l(mu_);
    if (!reaped_ && !killed_) {
      killed_ = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
  }
  bool killed() {
    std::lock_guard<std::mutex> l(mu_);
    return killed_;
  }
  // Whether it has ended; it is left to reap.
  bool exited() const {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  // Waits for its end and reaps it; gives the wait status.
  int reap() {
    // Wait without reaping first, so a kill meanwhile can never hit a recycled pid.
    for (;;) {
      siginfo_t info{};
      int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      if (rc == 0 || errno != EINTR) break;
    }
    int status = 0;
    std::lock_guard<std::mutex> l(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  std::mutex mu_;
  const pid_t pid_;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
};

// Reads the child's output from in to its end, keeping at most opts.maxOutput bytes (the rest is
// read and dropped). Once the child has ended, or the context has (the child is killed then),
// the pipe gets opts.pipeGrace more: something the child started may hold it open after the
// child is gone. Gives whether the end was reached.
bool drain(const Context& ctx, int in, const ProcessOptions& opts, child& c, std::string& out) {
  char buf[65536];
  std::optional<std::chrono::steady_clock::time_point> giveUp;
  for (;;) {
    pollfd p{in, POLLIN, 0};
    int pr = ::poll(&p, 1, 20);
    if (pr > 0) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n > 0) {
        std::size_t room = opts.maxOutput > out.size() ? opts.maxOutput - out.size() : 0;
        out.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) return true;
      if (errno != EINTR && errno != EAGAIN) return false;
      continue;
    }
    if (pr < 0 && errno != EINTR) return false;
    if (!giveUp && (c.exited() || ctx.done())) {
      if (ctx.done()) c.kill();
      giveUp = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.pipeGrace);
    }
    if (giveUp && std::chrono::steady_clock::now() >= *giveUp) return false;
  }
}

// The error of a wait status other than a clean exit, with the status as its payload.
Error exitError(int status) {
  ExitStatus es;
  std::string text;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
    text = fmt::format("exit status {}", es.code);
  } else if (WIFSIGNALED(status)) {
    es.signal = WTERMSIG(status);
    text =
        es.signal == SIGKILL ? "signal: killed" : fmt::format("signal: {}", strsignal(es.signal));
  } else {
    text = "exit status unknown";
  }
  return Error::WithPayload(std::move(text), es);
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* env_path = std::getenv("PATH");
  std::string path = env_path != nullptr ? env_path : "";
  for (auto dir : Split(path, ":")) {
    // An empty PATH element means the current directory: "/bin::/usr/bin" tries /bin/name, ./name
    // and /usr/bin/name in that order.
    std::string d = dir.empty() ? "." : std::string(dir);
    std::string full = d + "/" + name;
    if (executable(full)) return full;
  }
  return "";
}

ProcessResult RunProcess(const Context& ctx, const ProcessOptions& opts) {
  ProcessResult res;
  if (opts.argv.empty()) {
    res.err = Error::New("exec: no program");
    return res;
  }
  if (ctx.done()) {
    res.err = ctx.err();
    return res;
  }
  const std::string& name = opts.argv[0];
  std::string prog = opts.searchPath ? LookPath(name) : name;
  if (prog.empty()) {
    res.err = Error::OfKind(
        fmt::format("exec: {}: executable file not found in $PATH", Quote(name)), ErrNotExist());
    return res;
  }

  Fd output;
  Result<pid_t> pid = spawn(prog, opts, opts.capture ? &output : nullptr);
  if (!pid.ok()) {
    res.err = pid.error();
    return res;
  }
  child c(*pid);
  CancelHook hook = ctx.on_cancel([&c] { c.kill(); });
  bool pipeLeftOpen = false;
  if (opts.capture) {
    pipeLeftOpen = !drain(ctx, output.get(), opts, c, res.output);
    output.reset();
  }
  int status = c.reap();

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Something it started still holds the output open: what was read may be cut short.
    if (pipeLeftOpen) {
      res.err = Errorf("{}: output still open {} after the program ended", name,
                       FormatDuration(opts.pipeGrace));
    }
    return res;
  }
  res.err = ctx.done() && c.killed() ? ctx.err() : exitError(status);
  return res;
}

std::uint64_t RaisedLimit(std::uint64_t soft, std::uint64_t hard, std::uint64_t want) {
  return std::max(soft, std::min(hard, want));
}

Error RaiseDescriptorLimit(std::uint64_t want) {
  struct rlimit l {};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return Wrapf(FromErrno(errno), "getrlimit");
  std::uint64_t to = RaisedLimit(l.rlim_cur, l.rlim_max, want);
  if (to == l.rlim_cur) return {};
  l.rlim_cur = static_cast<rlim_t>(to);
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) return Wrapf(FromErrno(errno), "setrlimit");
  return {};
}

}  // namespace orvel::base
