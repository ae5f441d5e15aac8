// Connecting: TCP, TLS for wss (name and peer checks), then the WebSocket handshake.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <exception>

#include "base/thread.h"
#include "realtime/ws_conn.h"

namespace orvel::realtime::detail {

using base::Error;
using base::Result;

// A null tls makes the stream underneath plain TCP. The context is kept in tls_ because the TLS
// stream is built on it and uses it for as long as it lives.
wsConn::wsConn(std::unique_ptr<ssl::context> tls, std::size_t readLimit)
    : tls_(std::move(tls)),
      resolver_(io_),
      ws_(io_, tls_.get()),
      hbTimer_(io_),
      hbLimit_(io_),
      readLimit_(readLimit),
      work_(asio::make_work_guard(io_)) {
  // The size limit is enforced while reading (read()), so that an oversized message is dropped
  // with the connection instead of waiting on a closing handshake.
  ws_.read_message_max(0);
  // Each message leaves as one WebSocket frame instead of being cut to the size of the write
  // buffer.
  ws_.auto_fragment(false);
  // Started last, when the members its handlers use exist. The work guard keeps run() from
  // returning while nothing is pending.
  thread_ = base::NamedThread("live conn", [this] { io_.run(); });
}

// Starts the chain of resolve, TCP connect, TLS and upgrade on the connection's thread and blocks
// until one step sets done. Each path must set it exactly once, as a second set_value() throws. t
// and done are captured by reference, which holds because this call does not return before the
// result is in.
Error wsConn::connect(const base::Context& ctx, const target& t) {
  std::promise<beast::error_code> done;
  auto fut = done.get_future();
  // Registered before the chain is posted, so a ctx that ends at any step leads to abortNow() on
  // the loop.
  auto hook = onCancel(ctx);
  asio::post(io_, [this, &t, &done] { startResolve(t, done); });
  beast::error_code ec = fut.get();
  if (ec) return ended(ctx, ec);
  return {};
}

void wsConn::startResolve(const target& t, std::promise<beast::error_code>& done) {
  // An abort that ran earlier had no lookup to cancel yet, so it has to be noticed here.
  if (aborted_) return done.set_value(asio::error::operation_aborted);
  resolver_.async_resolve(t.host, t.port,
                          [this, &t, &done](beast::error_code ec, tcp::resolver::results_type r) {
                            if (ec) return done.set_value(ec);
                            // cancel() cannot recall a lookup whose successful handler is already
                            // queued. Without this check the connect would open the socket again
                            // after abortNow() closed it.
                            if (aborted_) return done.set_value(asio::error::operation_aborted);
                            // r may hold several addresses; they are tried in turn until one
                            // accepts.
                            ws_.next_layer().tcp().async_connect(
                                r, [this, &t, &done](beast::error_code ec, const tcp::endpoint&) {
                                  if (ec) return done.set_value(ec);
                                  startTLS(t, done);
                                });
                          });
}

void wsConn::startTLS(const target& t, std::promise<beast::error_code>& done) {
  if (auto* tls = ws_.next_layer().tls()) {
    auto& s = *tls;
    beast::error_code ec;
    // Only ec is of interest: an IP literal leaves it clear and skips SNI, while a name such as
    // localhost sets it.
    asio::ip::make_address(t.host, ec);
    // SNI carries names only, never addresses.
    if (ec && !SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str())) {
      return done.set_value(
          beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    // This call also clears the ec that make_address() left set for a name; otherwise the check
    // below would fail for each named host.
    s.set_verify_mode(ssl::verify_peer, ec);
    // A valid chain alone would also accept a certificate issued to another host, so it must match
    // t.host too.
    if (!ec) s.set_verify_callback(ssl::host_name_verification(t.host), ec);
    if (ec) return done.set_value(ec);
    ws_.next_layer().asyncClientHandshake([this, &t, &done](beast::error_code ec) {
      if (ec) return done.set_value(ec);
      startUpgrade(t, done);
    });
  } else {
    startUpgrade(t, done);
  }
}

void wsConn::startUpgrade(const target& t, std::promise<beast::error_code>& done) {
  ws::stream_base::timeout opt{};
  // Bounds the closing handshake Beast answers on its own when the peer closes.
  opt.handshake_timeout = std::chrono::seconds(10);
  opt.idle_timeout = ws::stream_base::none();
  opt.keep_alive_pings = false;
  // Must come before the handshake, because the 10 second limit covers the opening handshake as
  // well, even when ctx allows more.
  ws_.set_option(opt);
  ws_.async_handshake(t.hostHeader, t.resource,
                      [&done](beast::error_code ec) { done.set_value(ec); });
}

namespace {

Result<std::unique_ptr<ssl::context>> tlsContext(const dialOptions& o) {
  try {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    if (Error err = loadTrust(c->native_handle(), o.trust, o.extraRootsPEM)) return err;
    return c;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

Result<std::unique_ptr<conn>> dialWith(const base::Context& ctx, const target& t,
                                       const dialOptions& o, std::unique_ptr<ssl::context> tls) {
  std::unique_ptr<wsConn> c;
  try {
    c = std::make_unique<wsConn>(std::move(tls), o.readLimit);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  // On failure c is destroyed on return, which stops the loop and joins the thread.
  Error err = c->connect(ctx, t);
  if (err) return err;
  return std::unique_ptr<conn>(std::move(c));
}

}  // namespace

Result<std::unique_ptr<conn>> dial(const base::Context& ctx, const target& t,
                                   const dialOptions& o) {
  if (t.host.empty()) return Error::New("the address has no host");
  if (!t.tls) return dialWith(ctx, t, o, nullptr);
  auto tls = tlsContext(o);
  if (!tls.ok()) return tls.error();
  return dialWith(ctx, t, o, std::move(tls).value());
}

}  // namespace orvel::realtime::detail
