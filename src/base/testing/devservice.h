// For tests: devservice (node) on a free loopback port, stopped when this goes away, and plain
// HTTP calls to it (its /_dev/ control API). Header-only so that any folder's tests can use it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

extern char** environ;

namespace orvel::base::testing {

// The next line a child writes on fd, waiting at most `limit`; what came so far when the time
// ran out or the pipe closed.
inline std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return line;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// The key devservice expects by default (the dev build's "anon key").
inline constexpr const char* kDevAnonKey = "dev-anon-key-0123456789abcdefghijklmnopqrstuvw";

class DevService {
 public:
  // Starts `node <source_dir>/devservice --host 127.0.0.1 --port 0 <extra_args>`. Null with
  // *why_not set when node or the installed packages are missing, or when it does not come up.
  static std::unique_ptr<DevService> Start(const std::string& source_dir, std::string* why_not,
                                           const std::vector<std::string>& extra_args = {}) {
    const std::string node = LookPath("node");
    if (node.empty()) {
      *why_not = "node is not installed";
      return nullptr;
    }
    const std::string dir = source_dir + "/devservice";
    if (!IsDirectory(dir + "/node_modules")) {
      *why_not = "devservice/node_modules is missing (run scripts/setup)";
      return nullptr;
    }
    int in[2], out[2];
    if (::pipe(in) != 0) {
      *why_not = "pipe failed";
      return nullptr;
    }
    Fd inRead(in[0]), inWrite(in[1]);
    if (::pipe(out) != 0) {
      *why_not = "pipe failed";
      return nullptr;
    }
    Fd outRead(out[0]), outWrite(out[1]);
    for (int fd : {inWrite.get(), outRead.get()}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    std::vector<std::string> args = {node,     dir, "--host",  "127.0.0.1",
                                     "--port", "0", "--quiet", "--exit-on-stdin-close"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inRead.get(), 0);
    posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, node.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      *why_not = "cannot start node";
      return nullptr;
    }
    auto s = std::unique_ptr<DevService>(new DevService());
    s->pid_ = pid;
    s->stdin_ = std::move(inWrite);
    s->stdout_ = std::move(outRead);
    inRead.reset();
    outWrite.reset();
    std::string line = s->readLine(std::chrono::seconds(20));
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      *why_not = "devservice did not start: " + line;
      return nullptr;
    }
    s->url_ = line.substr(prefix.size());
    s->port_ = std::stoi(s->url_.substr(s->url_.rfind(':') + 1));
    return s;
  }

  ~DevService() {
    stdin_.reset();  // devservice stops when its input ends
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT, no trailing "/"
  int port() const { return port_; }

  // Calls the control API: GET when body is null, else POST with the JSON body.
  Result<Json> Dev(const std::string& path, const Json& body = nullptr) const {
    return Request(body.is_null() ? "GET" : "POST", path, body.is_null() ? "" : body.dump());
  }

  // One request (10 seconds at most); the answer's body parsed as JSON. An answer outside 2xx is
  // an error with its status and body.
  Result<Json> Request(const std::string& method, const std::string& path,
                       const std::string& body) const {
    auto fail = [&](const std::string& why) { return Errorf("{} {}: {}", method, path, why); };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Fd s(::socket(AF_INET, SOCK_STREAM, 0));
    if (s.get() < 0) return fail(FromErrno(errno).message());
    ::fcntl(s.get(), F_SETFD, FD_CLOEXEC);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      return fail(FromErrno(errno).message());
    }
    // HTTP/1.0: the answer comes whole, without chunks, and the connection closes after it.
    std::string req = method + " " + path +
                      " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (Error e = WriteAll(s.get(), req); e) return fail(e.message());
    std::string answer;
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      until - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return fail("no answer within 10s");
      pollfd p{s.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, left);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buf[8192];
      ssize_t n = ::read(s.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(FromErrno(errno).message());
      if (n == 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    auto headEnd = answer.find("\r\n\r\n");
    auto space = answer.find(' ');
    if (headEnd == std::string::npos || space == std::string::npos || space > headEnd) {
      return fail("unreadable answer");
    }
    int status = std::atoi(answer.c_str() + space + 1);
    std::string text = answer.substr(headEnd + 4);
    if (status < 200 || status > 299) return fail("HTTP " + std::to_string(status) + ": " + text);
    auto j = ParseJson(text);
    if (!j.ok()) return fail("HTTP " + std::to_string(status) + ": " + text);
    return std::move(*j);
  }

 private:
  DevService() = default;

  // The first line devservice writes, waiting at most `limit`.
  std::string readLine(std::chrono::milliseconds limit) { return ReadLine(stdout_.get(), limit); }

  pid_t pid_ = -1;
  Fd stdin_;
  Fd stdout_;
  std::string url_;
  int port_ = 0;
};

}  // namespace orvel::base::testing
