/*
 * Provides blocking connect, read and write calls on top of an asynchronous WebSocket stream,
 * plain or TLS. dial picks the stream type, and connect then goes through name lookup, TCP
 * connect, the TLS handshake if there is one, and the WebSocket upgrade. Each connection has a
 * loop thread of its own; a blocking call posts its work there and waits on a promise that a
 * completion handler fulfils. Heartbeats run on the same thread without a waiting caller. When a
 * context ends during a call, the whole connection is closed, not just that call.
 */
#include "realtime/conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <optional>
#include <thread>

#include "base/thread.h"

namespace orvel::realtime::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;

Error fromCode(const beast::error_code& ec) { return Error::New(ec.message()); }

// The error of an operation that ended: the context's own when it ended first.
Error ended(const base::Context& ctx, const beast::error_code& ec) {
  // Ending the context closes the socket, so ec would merely say that the operation was aborted
  // and hide the reason.
  if (ctx.done()) return ctx.err();
  return fromCode(ec);
}

using plainStream = ws::stream<beast::tcp_stream>;
using tlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// The stream, the timers and the flags are touched on the loop thread alone once it runs, which is
// why they need no lock. Handlers may hold references to a caller's locals because the caller
// stays blocked until its promise is set.
template <class Stream>
class wsConn final : public conn {
 public:
  static constexpr bool kTLS = std::is_same_v<Stream, tlsStream>;

  wsConn(std::unique_ptr<ssl::context> tls, std::size_t readLimit)
      : tls_(std::move(tls)),
        resolver_(io_),
        ws_(makeStream()),
        hbTimer_(io_),
        hbLimit_(io_),
        readLimit_(readLimit),
        work_(asio::make_work_guard(io_)) {
    // The size limit is enforced while reading (read()), so that an oversized message is dropped
    // with the connection instead of waiting on a closing handshake.
    ws_.read_message_max(0);
    // Sends each message as a single frame instead of splitting it.
    ws_.auto_fragment(false);
    // Started in the body, when the members the handlers use exist. The work guard keeps run()
    // from returning while nothing is pending.
    thread_ = base::NamedThread("live conn", [this] { io_.run(); });
  }

  ~wsConn() override {
    // Close at once: stop the loop, then let the socket's destructor close it.
    work_.reset();
    // Handlers still queued are not run after this, so a call still waiting on its promise would
    // never return. The owner must let reads and writes finish before destroying the object, and
    // must not destroy it from the loop thread, which would join itself.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Error connect(const base::Context& ctx, const target& t) {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto hook = onCancel(ctx);
    asio::post(io_, [this, &t, &done] { startResolve(t, done); });
    beast::error_code ec = fut.get();
    if (ec) return ended(ctx, ec);
    return {};
  }

  // Beast allows one write at a time and heartbeats write to the same stream, so callers must have
  // finished writing before they start the heartbeat.
  Error write(const base::Context& ctx, const std::string& text) override {
    // A context that has already ended leaves the connection open; one that ends during the write
    // closes it.
    if (ctx.done()) return ctx.err();
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    auto hook = onCancel(ctx);
    asio::post(io_, [this, &text, &done] {
      ws_.text(true);
      ws_.async_write(asio::buffer(text),
                      [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    beast::error_code ec = fut.get();
    if (ec) return ended(ctx, ec);
    return {};
  }

  Result<std::string> read(const base::Context& ctx) override {
    if (ctx.done()) return ctx.err();
    std::promise<std::pair<beast::error_code, std::string>> done;
    auto fut = done.get_future();
    auto hook = onCancel(ctx);
    asio::post(io_, [this, &done] {
      // The buffer is shared between calls, so there can be one read at a time.
      buf_.clear();
      readMore(done);
    });
    auto [ec, text] = fut.get();
    if (ec) {
      // Tested before the context, so an oversized message is reported as such even if the context
      // has ended meanwhile.
      if (ec == tooBig()) return Error::New(fmt::format("message larger than {} bytes", readLimit_));
      return ended(ctx, ec);
    }
    return std::move(text);
  }

  // Returns at once, and the first heartbeat goes out after one full interval. next and failed run
  // on the loop thread, so they must not call read or write here: those wait for that same thread
  // and would hang.
  void startHeartbeat(base::Duration every, base::Duration limit,
                      std::function<std::string()> next,
                      std::function<void(Error)> failed) override {
    asio::post(io_, [this, every, limit, next = std::move(next), failed = std::move(failed)] {
      hbEvery_ = every;
      hbSendLimit_ = limit;
      hbNext_ = next;
      hbFailed_ = failed;
      armHeartbeat();
    });
  }

  void abort() override {
    asio::post(io_, [this] { abortNow(); });
  }

 private:
  Stream makeStream() {
    if constexpr (kTLS) {
      return Stream(io_, *tls_);
    } else {
      return Stream(io_);
    }
  }

  static beast::error_code tooBig() { return ws::error::message_too_big; }

  // Aborts the connection when ctx ends while an operation waits.
  base::CancelHook onCancel(const base::Context& ctx) {
    // The hook may run on another thread, so it posts the abort instead of touching the stream
    // itself.
    return ctx.on_cancel([this] { asio::post(io_, [this] { abortNow(); }); });
  }

  // Runs on the loop thread.
  void abortNow() {
    if (aborted_) return;
    aborted_ = true;
    // A name lookup happens before the socket is open, so closing the socket would not end it.
    resolver_.cancel();
    hbTimer_.cancel();
    hbLimit_.cancel();
    // Makes a pending connect, handshake, read or write complete with an error, and its handler
    // then releases the waiting caller.
    beast::get_lowest_layer(ws_).close();
  }

  void startResolve(const target& t, std::promise<beast::error_code>& done) {
    // An abort that ran before this step found nothing to cancel, so the flag has to stop the
    // connect.
    if (aborted_) return done.set_value(asio::error::operation_aborted);
    resolver_.async_resolve(
        t.host, t.port, [this, &t, &done](beast::error_code ec, tcp::resolver::results_type r) {
          if (ec) return done.set_value(ec);
          // The abort may have come when the lookup was already finished and its handler queued.
          // Without this check the connect would open the socket again.
          if (aborted_) return done.set_value(asio::error::operation_aborted);
          beast::get_lowest_layer(ws_).async_connect(
              r, [this, &t, &done](beast::error_code ec, const tcp::endpoint&) {
                if (ec) return done.set_value(ec);
                startTLS(t, done);
              });
        });
  }

  void startTLS(const target& t, std::promise<beast::error_code>& done) {
    if constexpr (kTLS) {
      auto& s = ws_.next_layer();
      beast::error_code ec;
      asio::ip::make_address(t.host, ec);
      // SNI carries names only, never addresses.
      if (ec && !SSL_set_tlsext_host_name(s.native_handle(), t.host.c_str())) {
        return done.set_value(
            beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      // Overwrites ec, so the parse error that a host name left there does not fail the checks
      // below.
      s.set_verify_mode(ssl::verify_peer, ec);
      // Besides the chain of issuers, the certificate must match the host that was dialled.
      if (!ec) s.set_verify_callback(ssl::host_name_verification(t.host), ec);
      if (ec) return done.set_value(ec);
      s.async_handshake(ssl::stream_base::client, [this, &t, &done](beast::error_code ec) {
        if (ec) return done.set_value(ec);
        startUpgrade(t, done);
      });
    } else {
      startUpgrade(t, done);
    }
  }

  void startUpgrade(const target& t, std::promise<beast::error_code>& done) {
    ws::stream_base::timeout opt{};
    // Bounds the closing handshake Beast answers on its own when the peer closes.
    opt.handshake_timeout = std::chrono::seconds(10);
    opt.idle_timeout = ws::stream_base::none();
    opt.keep_alive_pings = false;
    ws_.set_option(opt);
    ws_.async_handshake(t.hostHeader, t.resource,
                        [&done](beast::error_code ec) { done.set_value(ec); });
  }

  void readMore(std::promise<std::pair<beast::error_code, std::string>>& done) {
    // Allows one byte beyond the limit, to tell a message of exactly the limit from a longer one.
    // With a limit of 65536 and 65000 bytes buffered, room is 537. It never falls to 0, because a
    // fuller buffer has already been refused below.
    std::size_t room = readLimit_ + 1 - buf_.size();
    ws_.async_read_some(buf_, room, [this, &done](beast::error_code ec, std::size_t) {
      if (ec) return done.set_value({ec, {}});
      if (buf_.size() > readLimit_) {
        // Drop the connection now rather than read the rest.
        abortNow();
        return done.set_value({tooBig(), {}});
      }
      // A message may arrive in pieces; the buffer keeps growing until the last one is in.
      if (!ws_.is_message_done()) return readMore(done);
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.clear();
      done.set_value({{}, std::move(text)});
    });
  }

  // Called again only after a send has completed, so two heartbeats never overlap and the interval
  // counts from the end of the last send.
  void armHeartbeat() {
    if (aborted_ || hbStopped_) return;
    hbTimer_.expires_after(hbEvery_);
    hbTimer_.async_wait([this](beast::error_code ec) {
      // The flags matter when the timer had already expired and its handler was queued before the
      // cancel: ec is then clear.
      if (ec || aborted_ || hbStopped_) return;
      sendHeartbeat();
    });
  }

  void sendHeartbeat() {
    // Kept in a member because the write refers to this memory until it completes.
    hbText_ = hbNext_();
    std::uint64_t seq = ++hbSeq_;
    hbLimit_.expires_after(hbSendLimit_);
    hbLimit_.async_wait([this, seq](beast::error_code ec) {
      // The number tells whether this send is still under way. The first send has 1 and its
      // completion raises hbSeq_ to 2, so a limit handler already queued for 1 does nothing.
      if (ec || seq != hbSeq_ || hbStopped_) return;
      heartbeatFailed(base::ErrDeadlineExceeded());
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(hbText_), [this, seq](beast::error_code ec, std::size_t) {
      if (seq == hbSeq_) ++hbSeq_;  // disarms the limit
      hbLimit_.cancel();
      if (hbStopped_) return;
      // An abort during a send ends up here too and is reported to failed, whereas an abort
      // between sends is not.
      if (ec) return heartbeatFailed(fromCode(ec));
      armHeartbeat();
    });
  }

  // Reports at most one failure and sends no more heartbeats. It does not close the connection;
  // that is left to the owner.
  void heartbeatFailed(Error err) {
    if (hbStopped_) return;
    hbStopped_ = true;
    hbTimer_.cancel();
    if (hbFailed_) hbFailed_(std::move(err));
  }

  asio::io_context io_;  // first: outlives every object that uses it
  // Declared before ws_, which is built from it and must be destroyed first.
  std::unique_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  Stream ws_;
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
  std::function<void(Error)> hbFailed_;
};

Result<std::unique_ptr<ssl::context>> tlsContext(const dialOptions& o) {
  // Creating the context throws on failure, while the calls below report through ec; both come out
  // as an Error.
  try {
    auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    c->set_default_verify_paths(ec);
    if (ec) return Error::New("loading the system's certificates: " + ec.message());
    if (!o.extraRootsPEM.empty()) {
      // Adds to the system's certificates loaded above and does not replace them.
      c->add_certificate_authority(asio::buffer(o.extraRootsPEM), ec);
      if (ec) return Error::New("loading extra certificates: " + ec.message());
    }
    return c;
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

template <class Stream>
Result<std::unique_ptr<conn>> dialWith(const base::Context& ctx, const target& t,
                                       const dialOptions& o, std::unique_ptr<ssl::context> tls) {
  std::unique_ptr<wsConn<Stream>> c;
  try {
    c = std::make_unique<wsConn<Stream>>(std::move(tls), o.readLimit);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  Error err = c->connect(ctx, t);
  // Returning destroys c, which stops its thread and closes a half-made connection.
  if (err) return err;
  return std::unique_ptr<conn>(std::move(c));
}

}  // namespace

Result<std::unique_ptr<conn>> dial(const base::Context& ctx, const target& t,
                                   const dialOptions& o) {
  // Refused before a thread is started or a lookup is made.
  if (t.host.empty()) return Error::New("the address has no host");
  if (!t.tls) return dialWith<plainStream>(ctx, t, o, nullptr);
  auto tls = tlsContext(o);
  if (!tls.ok()) return tls.error();
  return dialWith<tlsStream>(ctx, t, o, std::move(tls).value());
}

}  // namespace orvel::realtime::detail
