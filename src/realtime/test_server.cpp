/*
 * Accepts loopback connections and runs the script over each as a WebSocket peer, using blocking
 * calls on a thread per connection. An accept thread records the socket's descriptor and starts
 * its thread, which does the TLS handshake if there is a certificate, reads the HTTP upgrade,
 * accepts it and hands the script a peer. The descriptors and threads are shared under one mutex.
 * Destruction depends on them: shutting the descriptors down makes blocked reads fail, so that
 * scripts return and their threads can be joined.
 */
#include "realtime/test_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvel::realtime::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Server::impl {
 public:
  impl(Script script, const std::string& tlsCertPEM, const std::string& tlsKeyPEM)
      : script_(std::move(script)), acceptor_(io_) {
    // Without a certificate tls_ stays null, which later selects the plain stream.
    if (!tlsCertPEM.empty()) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tlsCertPEM));
      tls_->use_private_key(asio::buffer(tlsKeyPEM), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, read back after the bind, so several servers can
    // run side by side.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, because the thread uses the acceptor and the other members at once.
    accepter_ = std::thread([this] { acceptLoop(); });
  }

  ~impl() {
    // Set before the shutdown, so that an accept that still succeeds is taken as the end too. Once
    // the accept thread is joined, nothing more is added to the two lists.
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accepter_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      // Moved out to be joined without the lock: each connection thread takes mu_ to forget its
      // descriptor, so joining under it would deadlock.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  bool tls() const { return tls_ != nullptr; }
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};

 private:
  template <class Stream>
  class peerOf final : public Peer {
   public:
    explicit peerOf(Stream& ws) : ws_(ws) {}
    std::optional<std::string> ReadText() override {
      beast::flat_buffer b;
      beast::error_code ec;
      ws_.read(b, ec);
      if (ec) return std::nullopt;
      return beast::buffers_to_string(b.data());
    }
    bool Send(const std::string& text) override {
      beast::error_code ec;
      ws_.text(true);
      ws_.write(asio::buffer(text), ec);
      return !ec;
    }
    void Drop() override {
      beast::error_code ec;
      // Shuts down TCP beneath WebSocket and TLS, so the client gets no close frame. The
      // descriptor stays open and its entry in fds_ valid.
      auto& s = beast::get_lowest_layer(ws_);
      // The socket itself is closed by the server once the script returns.
      s.shutdown(tcp::socket::shutdown_both, ec);
    }

   private:
    Stream& ws_;
  };

  void acceptLoop() {
    for (;;) {
      tcp::socket s(io_);
      beast::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) return;
      // Counted before any handshake, so a connection whose handshake fails still uses up an
      // index.
      int index = accepted_++;
      std::lock_guard<std::mutex> l(mu_);
      // Read before the socket is moved into the thread, which leaves s without a descriptor.
      fds_.push_back(s.native_handle());
      threads_.emplace_back(
          [this, index, s = std::move(s)]() mutable { serve(index, std::move(s)); });
    }
  }

  template <class Stream>
  void run(int index, Stream& ws) {
    beast::flat_buffer b;
    beast::http::request<beast::http::string_body> req;
    beast::error_code ec;
    beast::http::read(ws.next_layer(), b, req, ec);
    if (ec) return;
    ws.read_message_max(1 << 22);
    ws.accept(req, ec);
    if (ec) return;
    peerOf<Stream> p(ws);
    p.index = index;
    p.target = std::string(req.target());
    script_(p);
  }

  void serve(int index, tcp::socket s) {
    int fd = s.native_handle();
    // Forgets the descriptor before closing it, so the destructor never touches a reused one.
    auto closeSocket = [this, fd](tcp::socket& sock) {
      {
        std::lock_guard<std::mutex> l(mu_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
      }
      beast::error_code ec;
      sock.close(ec);
    };
    if (tls_) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(s), *tls_);
      beast::error_code ec;
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (!ec) run(index, ws);
      closeSocket(beast::get_lowest_layer(ws));
    } else {
      websocket::stream<tcp::socket> ws(std::move(s));
      run(index, ws);
      closeSocket(ws.next_layer());
    }
    // Reached after a failed handshake as well, and only once the socket is closed.
    ++closed_;
  }

  Script script_;
  // Never run, since the operations here are all synchronous. It must stand before acceptor_,
  // which is built on it.
  asio::io_context io_;
  std::unique_ptr<asio::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::list<std::thread> threads_;
};

Server::Server(Script script, std::string tlsCertPEM, std::string tlsKeyPEM)
    : impl_(std::make_unique<impl>(std::move(script), tlsCertPEM, tlsKeyPEM)) {}

Server::~Server() = default;

int Server::port() const { return impl_->port_; }

std::string Server::baseURL(const std::string& host) const {
  return (impl_->tls() ? "https://" : "http://") + host + ":" + std::to_string(impl_->port_);
}

int Server::connections() const { return impl_->accepted_; }

int Server::closed() const { return impl_->closed_; }

}  // namespace orvel::realtime::testing
