// Test helper: starts devservice (node) on a free loopback port and talks to its /_dev/ API.
// Header-only so that other folders' tests can include it; they link libcurl through orvel_api.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

// POSIX leaves this declaration to the program; Start hands it to posix_spawn so that node gets
// the test's own environment.
extern char** environ;

namespace orvel::api::testing {

// The key devservice expects by default (the dev build's "anon key").
inline constexpr const char* kDevAnonKey = "dev-anon-key-0123456789abcdefghijklmnopqrstuvw";

// An instance owns one node child and the parent's ends of two pipes, and its destructor ends and
// reaps that child. Start is the way to get one, since the constructor is private, and it returns
// an object only after the child has announced its address, so url() and port() are set by then.
class DevService {
 public:
  // Starts `node <source_dir>/devservice --port 0`. Null with *why_not set when node or the
  // installed packages are missing, or when it does not come up.
  static std::unique_ptr<DevService> Start(const std::string& source_dir, std::string* why_not) {
    // posix_spawn, unlike posix_spawnp, does not search PATH, so the full path is found first.
    const std::string node = base::LookPath("node");
    if (node.empty()) {
      *why_not = "node is not installed";
      return nullptr;
    }
    const std::string dir = source_dir + "/devservice";
    if (!base::IsDirectory(dir + "/node_modules")) {
      *why_not = "devservice/node_modules is missing (run npm ci in devservice/)";
      return nullptr;
    }
    int out[2];
    int in[2];
    // O_CLOEXEC keeps the raw pipe ends out of the child; the dup2 copies on 0 and 1 lose the flag
    // and stay open. If the child inherited in[1], its own input would not end when the parent
    // closes its copy.
    if (pipe2(out, O_CLOEXEC) != 0) {
      *why_not = "pipe failed";
      return nullptr;
    }
    if (pipe2(in, O_CLOEXEC) != 0) {
      // No DevService owns the first pipe yet, so it is closed by hand here.
      close(out[0]);
      close(out[1]);
      *why_not = "pipe failed";
      return nullptr;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = dir;
    const char* argv[] = {node.c_str(), script.c_str(), "--port", "0", "--quiet",
                          "--exit-on-stdin-close", nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, node.c_str(), &fa, nullptr, const_cast<char* const*>(argv),
                         environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, a child that dies early
    // would give no end of file and readLine would wait out its whole limit.
    close(in[0]);
    close(out[1]);
    // Ownership moves into the object before the result is checked, so the returns below release
    // pipes and child through the destructor.
    auto s = std::unique_ptr<DevService>(new DevService());
    s->pid_ = rc == 0 ? pid : -1;
    s->stdin_ = in[1];
    s->stdout_ = out[0];
    if (rc != 0) {
      *why_not = "cannot start node";
      return nullptr;
    }
    std::string line = s->readLine(std::chrono::seconds(20));
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) != 0) {
      *why_not = "devservice did not start: " + line;
      return nullptr;
    }
    s->url_ = line.substr(prefix.size());
    auto colon = s->url_.rfind(':');
    s->port_ = std::stoi(s->url_.substr(colon + 1));
    return s;
  }

  // Ends the child in steps: end of input, SIGTERM, up to 100 polls 20 ms apart (about 2 s), then
  // SIGKILL and a blocking wait. Its output pipe closes last, so late writes still have a reader.
  ~DevService() {
    if (stdin_ >= 0) close(stdin_);  // devservice stops when its input ends
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          // Once reaped, the pid may be reused by another process; -1 keeps the SIGKILL below from
          // reaching it.
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }

  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  const std::string& url() const { return url_; }  // http://127.0.0.1:PORT, no trailing "/"
  int port() const { return port_; }

  // Calls the control API: GET when body is null, else POST with the JSON body.
  base::Result<base::Json> Dev(const std::string& path, const base::Json& body = nullptr) const {
    // An empty JSON object is not null, so passing {} sends a POST with the body {}.
    return Request(body.is_null() ? "GET" : "POST", path, body.is_null() ? "" : body.dump());
  }

  // A plain request to devservice; the answer body parsed as JSON.
  base::Result<base::Json> Request(const std::string& method, const std::string& path,
                                   const std::string& body) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) return base::Error::New("curl_easy_init failed");
    std::string url = url_ + path;
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
    if (method != "GET") {
      // libcurl keeps this pointer without copying, so body must outlive the perform call; the
      // explicit size lets it contain zero bytes.
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h.get());
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return base::Errorf("{} {}: {}", method, path, curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    // The body must parse even with a 2xx status; both failures report the status and the raw
    // text.
    auto j = base::ParseJson(answer);
    if (!j.ok()) return base::Errorf("{} {}: HTTP {}: {}", method, path, status, answer);
    if (status < 200 || status > 299) {
      return base::Errorf("{} {}: HTTP {}: {}", method, path, status, answer);
    }
    return std::move(*j);
  }

 private:
  DevService() = default;

  // Returning fewer bytes than were offered would make libcurl abort the transfer.
  static size_t append(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
  }

  // Reads a byte at a time, so nothing past the newline is taken from the pipe. On timeout or end
  // of file it returns the partial text, which Start puts in its error.
  std::string readLine(std::chrono::milliseconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // The remainder can round down to 0 or go below it, and a negative timeout would make poll
      // wait without limit, hence the minimum of 1 ms. A timeout or an interrupted poll goes back
      // to the deadline check.
      if (poll(&p, 1, static_cast<int>(std::max<long long>(1, left.count()))) <= 0) continue;
      char c;
      ssize_t n = read(stdout_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string url_;
  int port_ = 0;
};

}  // namespace orvel::api::testing
