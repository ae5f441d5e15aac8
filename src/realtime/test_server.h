// A scripted WebSocket server on 127.0.0.1 for the client's tests (plain or TLS). Its Beast code
// is in test_server.cpp, so that the tests themselves compile without it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::realtime::testing {

using json = nlohmann::json;

// One accepted connection, driven by the script on its own thread.
class Peer {
 public:
  virtual ~Peer() = default;
  int index = 0;       // 0 for the first connection
  std::string target;  // the handshake's request target

  // The next message from the client, or nullopt once the connection ends.
  virtual std::optional<std::string> ReadText() = 0;
  virtual bool Send(const std::string& text) = 0;
  // Closes the TCP connection at once.
  virtual void Drop() = 0;

  // The next frame, parsed; nullopt once the connection ends.
  std::optional<json> Read() {
    auto t = ReadText();
    if (!t) return std::nullopt;
    return json::parse(*t, nullptr, false);
  }
  // Reads the join and answers it with this status.
  std::optional<json> Join(const std::string& status = "ok") {
    auto j = Read();
    if (!j) return j;
    Send(json{{"event", "phx_reply"},
              {"topic", (*j)["topic"]},
              {"payload", {{"status", status}, {"response", json::object()}}},
              {"ref", (*j)["ref"]},
              {"join_ref", (*j)["join_ref"]}}
             .dump());
    return j;
  }
  // Reads until the client goes away.
  void Drain() {
    while (ReadText()) {
    }
  }
};

// Waits (with a generous guard, never as a timing check) until pred() holds.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class Server {
 public:
  using Script = std::function<void(Peer&)>;

  // tlsCertPEM/tlsKeyPEM empty: plain WebSocket. Each accepted connection runs the script on a
  // thread of its own.
  explicit Server(Script script, std::string tlsCertPEM = "", std::string tlsKeyPEM = "");
  ~Server();  // stops accepting, drops every connection and joins the threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string baseURL(const std::string& host = "127.0.0.1") const;
  int connections() const;  // accepted so far
  int closed() const;       // served and closed so far

 private:
  class impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace orvel::realtime::testing
