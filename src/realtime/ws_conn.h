// The Beast connection behind conn, shared by the files that implement it: connecting
// (conn_connect.cpp), reading and writing (conn_io.cpp), closing (conn_close.cpp) and the byte
// stream under the WebSocket (conn_stream.cpp). Only those files include this header; Asio and
// Beast themselves are compiled once, in asio_impl.cpp and beast_impl.cpp.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "realtime/conn.h"

namespace orvel::realtime::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using handler = std::function<void(beast::error_code, std::size_t)>;

// The bytes under the WebSocket: TCP, or TLS over TCP. The choice is made at run time behind
// plain function calls, so that Beast's WebSocket code is compiled for one stream type only and
// the TCP and TLS operations once each (conn_stream.cpp), whatever Beast hands them.
class byteStream {
 public:
  using executor_type = asio::any_io_executor;

  byteStream(asio::io_context& io, ssl::context* tls);  // tls null: plain TCP
  ~byteStream();
  byteStream(const byteStream&) = delete;
  byteStream& operator=(const byteStream&) = delete;

  executor_type get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp();  // the TCP layer (under TLS, if any)
  beast::ssl_stream<beast::tcp_stream>* tls() { return tls_.get(); }  // null for plain TCP
  void close();                                                       // closes the socket at once

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& done, const Buffers& b) {
          readSome(std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(b),
                                                     asio::buffer_sequence_end(b)),
                   erase(std::move(done)));
        },
        h, b);
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto&& done, const Buffers& b) {
          writeSome(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(b),
                                                    asio::buffer_sequence_end(b)),
                    erase(std::move(done)));
        },
        h, b);
  }
  // The TLS handshake as the client (TLS only; the names to check are set beforehand).
  void asyncClientHandshake(std::function<void(beast::error_code)> done);
  // The WebSocket's closing step once the closing handshake is done (or failed).
  void asyncTeardown(beast::role_type role, std::function<void(beast::error_code)> done);

 private:
  // Beast's handlers can only be moved; std::function wants copies.
  template <class Handler>
  static handler erase(Handler&& h) {
    auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
    return [held](beast::error_code ec, std::size_t n) { (*held)(ec, n); };
  }
  void readSome(std::vector<asio::mutable_buffer> b, handler done);
  void writeSome(std::vector<asio::const_buffer> b, handler done);

  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
};

// Found by Beast's WebSocket code through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type role, byteStream& s, Handler&& h) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(h));
  s.asyncTeardown(role, [held](beast::error_code ec) { (*held)(ec); });
}
inline void beast_close_socket(byteStream& s) { s.close(); }

using wsStream = ws::stream<byteStream>;

inline base::Error fromCode(const beast::error_code& ec) { return base::Error::New(ec.message()); }

// The error of an operation that ended: the context's own when it ended first.
inline base::Error ended(const base::Context& ctx, const beast::error_code& ec) {
  if (ctx.done()) return ctx.err();
  return fromCode(ec);
}

// Everything runs on the connection's own io_context thread; the public calls post to it and
// wait for the result. Each group of members is defined in the file named beside it.
class wsConn final : public conn {
 public:
  // conn_connect.cpp
  wsConn(std::unique_ptr<ssl::context> tls, std::size_t readLimit);
  base::Error connect(const base::Context& ctx, const target& t);

  // conn_io.cpp
  base::Error write(const base::Context& ctx, const std::string& text) override;
  base::Result<std::string> read(const base::Context& ctx) override;
  void startHeartbeat(base::Duration every, base::Duration limit, std::function<std::string()> next,
                      std::function<void(base::Error)> failed) override;

  // conn_close.cpp
  ~wsConn() override;
  void abort() override;

 private:
  // conn_connect.cpp
  void startResolve(const target& t, std::promise<beast::error_code>& done);
  void startTLS(const target& t, std::promise<beast::error_code>& done);
  void startUpgrade(const target& t, std::promise<beast::error_code>& done);

  // conn_io.cpp
  void readMore(std::promise<std::pair<beast::error_code, std::string>>& done);
  void asyncWrite(const std::string& text, handler done);  // the one write path
  void armHeartbeat();
  void sendHeartbeat();
  void heartbeatFailed(base::Error err);

  // conn_close.cpp
  // Aborts the connection when ctx ends while an operation waits.
  base::CancelHook onCancel(const base::Context& ctx);
  void abortNow();  // on the loop thread

  asio::io_context io_;  // first: outlives every object that uses it
  std::unique_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  wsStream ws_;
  beast::flat_buffer buf_;
  asio::steady_timer hbTimer_;
  asio::steady_timer hbLimit_;
  std::size_t readLimit_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  // Owned by the loop thread.
  bool aborted_ = false;
  bool hbStopped_ = false;
  std::uint64_t hbSeq_ = 0;
  std::string hbText_;
  base::Duration hbEvery_{};
  base::Duration hbSendLimit_{};
  std::function<std::string()> hbNext_;
  std::function<void(base::Error)> hbFailed_;
};

}  // namespace orvel::realtime::detail
