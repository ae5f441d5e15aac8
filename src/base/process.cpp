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

#include "base/strings.h"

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
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* env_path = std::getenv("PATH");
  std::string path = env_path != nullptr ? env_path : "";
  for (auto dir : Split(path, ":")) {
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

  std::vector<std::string> env = childEnv(opts.extraEnv);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  int fds[2] = {-1, -1};
  pid_t pid = -1;
  {
    std::lock_guard<std::mutex> lock(spawnMutex());
    if (opts.capture) {
      if (::pipe(fds) != 0) {
        res.err = Wrapf(FromErrno(errno), "exec {}", Quote(name));
        return res;
      }
      ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opts.capture) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      if (opts.mergeStderr) {
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
      } else {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      }
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so a kill reaches what it started too; default signal handling.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t deflt;
    sigemptyset(&deflt);
    sigaddset(&deflt, SIGPIPE);
    sigaddset(&deflt, SIGINT);
    sigaddset(&deflt, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argvp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (opts.capture) ::close(fds[1]);
    if (rc != 0) {
      if (opts.capture) ::close(fds[0]);
      res.err = Wrapf(FromErrno(rc), "fork/exec {}", prog);
      return res;
    }
  }

  std::mutex mu;
  bool reaped = false;
  bool killed = false;
  auto killChild = [&] {
    std::lock_guard<std::mutex> l(mu);
    if (!reaped && !killed) {
      killed = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  };
  CancelHook hook = ctx.on_cancel(killChild);

  auto exited = [&] {
    siginfo_t info{};
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };

  bool pipe_left_open = false;
  if (opts.capture) {
    char buf[65536];
    std::optional<std::chrono::steady_clock::time_point> give_up;
    bool drained = false;
    for (;;) {
      pollfd p{fds[0], POLLIN, 0};
      int pr = ::poll(&p, 1, 20);
      if (pr > 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
          std::size_t room =
              opts.maxOutput > res.output.size() ? opts.maxOutput - res.output.size() : 0;
          res.output.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
          continue;
        }
        if (n == 0) {
          drained = true;
          break;
        }
        if (errno != EINTR && errno != EAGAIN) break;
        continue;
      }
      if (pr < 0 && errno != EINTR) break;
      // Something the child started may hold the pipe open after the child is gone.
      if (!give_up && (exited() || ctx.done())) {
        if (ctx.done()) killChild();
        give_up = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(opts.pipeGrace);
      }
      if (give_up && std::chrono::steady_clock::now() >= *give_up) break;
    }
    ::close(fds[0]);
    pipe_left_open = !drained;
  }

  // Wait without reaping first, so the kill above can never hit a recycled pid.
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    if (rc == 0 || errno != EINTR) break;
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // Something it started still holds the output open: what was read may be cut short.
    if (pipe_left_open) {
      res.err = Errorf("{}: output still open {} after the program ended", name,
                       FormatDuration(opts.pipeGrace));
    }
    return res;
  }
  if (ctx.done() && killed) {
    res.err = ctx.err();
    return res;
  }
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
  res.err = Error::WithPayload(std::move(text), es);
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
