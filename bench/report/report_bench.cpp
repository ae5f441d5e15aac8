// One report tick as the reporting loop does it, in process: a sample of this machine, its JSON
// encoding, and the "machine_report" POST to a loopback HTTP server that answers at once on a
// kept-alive connection. The time is the calling thread's; the server runs on its own thread
// and allocates nothing, so the allocation count is the tick's alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/client.h"
#include "base/fd.h"
#include "base/json.h"
#include "common/alloc_count.h"
#include "measure/measure.h"
#if !defined(__APPLE__)
#include "measure/linux_collector.h"
#endif

namespace orvel {
namespace {

// An HTTP/1.1 server on 127.0.0.1 that answers every request with {"status":"ok","interval":1}
// and keeps the connection open. Fixed buffers only.
class LoopbackServer {
 public:
  LoopbackServer() {
    // socket, accept, then FD_CLOEXEC: a Mac has neither SOCK_CLOEXEC nor accept4.
    fd_ = base::Fd(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd_.get() >= 0) ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 8) != 0) {
      std::perror("loopback server");
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stop_) {
      base::Fd conn(::accept(fd_.get(), nullptr, nullptr));
      const int c = conn.get();
      if (c < 0) return;
      ::fcntl(c, F_SETFD, FD_CLOEXEC);
      accepted_++;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conn_ = c;
      handle(c);
      conn_ = -1;
    }
  }

  // Requests one after another on one connection until the peer closes it.
  void handle(int c) {
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
        "{\"status\":\"ok\",\"interval\":1}";
    std::size_t have = 0;
    for (;;) {
      char* end = nullptr;
      while ((end = static_cast<char*>(memmem(buf_, have, "\r\n\r\n", 4))) == nullptr) {
        ssize_t n = ::read(c, buf_ + have, sizeof buf_ - have);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      std::size_t head = static_cast<std::size_t>(end - buf_) + 4;
      std::size_t body = 0;
      const char* cl = static_cast<const char*>(memmem(buf_, head, "Content-Length:", 15));
      if (cl != nullptr) body = std::strtoul(cl + 15, nullptr, 10);
      std::size_t want = head + body;
      while (have < want) {
        ssize_t n = ::read(c, buf_ + have, sizeof buf_ - have);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      if (::write(c, kAnswer, sizeof kAnswer - 1) < 0) return;
      std::memmove(buf_, buf_ + want, have - want);
      have -= want;
    }
  }

  base::Fd fd_;
  std::atomic<int> conn_{-1};
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  char buf_[1 << 16];
  std::thread thread_;
};

const std::string kToken(43, 'x');

std::unique_ptr<measure::Measurer> collector() {
#if defined(__APPLE__)
  return measure::NewCollector();
#else
  measure::LinuxCollector::Options o;
  o.firstGap = std::chrono::milliseconds(10);
  return std::make_unique<measure::LinuxCollector>(o);
#endif
}

// Sample, encode, POST: what the reporting loop does between two sleeps.
void BM_reportTick(benchmark::State& state) {
  LoopbackServer server;
  api::Client client("http://127.0.0.1:" + std::to_string(server.port()), "k");
  auto m = collector();
  auto ctx = base::Context::Background();
  (void)m->Sample(ctx);
  orvel::bench::CountAllocations(state, [&] {
    base::OrderedJson sample = m->Sample(ctx);
    auto r = client.Report(ctx, kToken, sample, std::nullopt, "");
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  });
  state.counters["connections"] = server.connections();
}
BENCHMARK(BM_reportTick);

// The POST alone, with a fixed sample.
void BM_reportPost(benchmark::State& state) {
  LoopbackServer server;
  api::Client client("http://127.0.0.1:" + std::to_string(server.port()), "k");
  auto m = collector();
  auto ctx = base::Context::Background();
  (void)m->Sample(ctx);
  base::OrderedJson sample = m->Sample(ctx);
  orvel::bench::CountAllocations(state, [&] {
    auto r = client.Report(ctx, kToken, sample, std::nullopt, "");
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  });
  state.counters["connections"] = server.connections();
}
BENCHMARK(BM_reportPost);

// The sample and its encoding alone.
void BM_sampleEncoded(benchmark::State& state) {
  auto m = collector();
  auto ctx = base::Context::Background();
  (void)m->Sample(ctx);
  orvel::bench::CountAllocations(state, [&] {
    base::OrderedJson sample = m->Sample(ctx);
    benchmark::DoNotOptimize(base::DumpJson(sample));
  });
}
BENCHMARK(BM_sampleEncoded);

}  // namespace
}  // namespace orvel

BENCHMARK_MAIN();
