// Reading and writing: one read and one write in flight, the read-size limit, the heartbeat.
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "realtime/ws_conn.h"

namespace orvel::realtime::detail {

using base::Error;
using base::Result;

namespace {

// Made in readMore() and compared in read(), so both sides agree on the code for the limit.
beast::error_code tooBig() { return ws::error::message_too_big; }

}  // namespace

// Blocks until the handler on the connection's thread sets done, which keeps text and done alive
// for the lambdas that refer to them. When ctx ends, the hook aborts the connection; the write
// then completes with an error and ends the wait.
Error wsConn::write(const base::Context& ctx, const std::string& text) {
  if (ctx.done()) return ctx.err();
  std::promise<beast::error_code> done;
  auto fut = done.get_future();
  auto hook = onCancel(ctx);
  asio::post(io_, [this, &text, &done] {
    asyncWrite(text, [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
  });
  beast::error_code ec = fut.get();
  if (ec) return ended(ctx, ec);
  return {};
}

Result<std::string> wsConn::read(const base::Context& ctx) {
  if (ctx.done()) return ctx.err();
  std::promise<std::pair<beast::error_code, std::string>> done;
  auto fut = done.get_future();
  auto hook = onCancel(ctx);
  asio::post(io_, [this, &done] {
    buf_.clear();
    readMore(done);
  });
  auto [ec, text] = fut.get();
  if (ec) {
    // Tested before ended(), so that the size limit is reported as such.
    if (ec == tooBig()) return Error::New(fmt::format("message larger than {} bytes", readLimit_));
    return ended(ctx, ec);
  }
  return std::move(text);
}

// Collects one message piece by piece. room goes one byte past the limit so that excess can be
// seen: with a limit of 10 and 4 bytes held it is 7, a total of 10 passes and 11 fails. It cannot
// reach 0, as a buffer over the limit ends the reading.
void wsConn::readMore(std::promise<std::pair<beast::error_code, std::string>>& done) {
  std::size_t room = readLimit_ + 1 - buf_.size();
  ws_.async_read_some(buf_, room, [this, &done](beast::error_code ec, std::size_t) {
    if (ec) return done.set_value({ec, {}});
    if (buf_.size() > readLimit_) {
      // Drop the connection now rather than read the rest.
      abortNow();
      return done.set_value({tooBig(), {}});
    }
    if (!ws_.is_message_done()) return readMore(done);
    std::string text = beast::buffers_to_string(buf_.data());
    buf_.clear();
    done.set_value({{}, std::move(text)});
  });
}

// The buffer only refers to text, so the caller keeps it alive until done runs: write() by
// blocking, the heartbeat by holding it in hbText_.
void wsConn::asyncWrite(const std::string& text, handler done) {
  ws_.text(true);
  ws_.async_write(asio::buffer(text), std::move(done));
}

void wsConn::startHeartbeat(base::Duration every, base::Duration limit,
                            std::function<std::string()> next, std::function<void(Error)> failed) {
  // Set on the connection's thread, where the timer handlers read these fields without a lock.
  asio::post(io_, [this, every, limit, next = std::move(next), failed = std::move(failed)] {
    hbEvery_ = every;
    hbSendLimit_ = limit;
    hbNext_ = next;
    hbFailed_ = failed;
    armHeartbeat();
  });
}

// Armed again only after a send has completed, so heartbeats do not overlap and `every` counts
// from the end of one send.
void wsConn::armHeartbeat() {
  if (aborted_ || hbStopped_) return;
  hbTimer_.expires_after(hbEvery_);
  hbTimer_.async_wait([this](beast::error_code ec) {
    if (ec || aborted_ || hbStopped_) return;
    sendHeartbeat();
  });
}

void wsConn::sendHeartbeat() {
  hbText_ = hbNext_();
  // Cancelling a timer cannot recall a handler already queued. If send 5 completes, hbSeq_ becomes
  // 6, and a late limit handler holding 5 does nothing.
  std::uint64_t seq = ++hbSeq_;
  hbLimit_.expires_after(hbSendLimit_);
  hbLimit_.async_wait([this, seq](beast::error_code ec) {
    if (ec || seq != hbSeq_ || hbStopped_) return;
    heartbeatFailed(base::ErrDeadlineExceeded());
  });
  asyncWrite(hbText_, [this, seq](beast::error_code ec, std::size_t) {
    if (seq == hbSeq_) ++hbSeq_;  // disarms the limit
    hbLimit_.cancel();
    // If the limit fired first, the failure is already reported and this late completion must not
    // arm the timer again.
    if (hbStopped_) return;
    if (ec) return heartbeatFailed(fromCode(ec));
    armHeartbeat();
  });
}

void wsConn::heartbeatFailed(Error err) {
  if (hbStopped_) return;
  hbStopped_ = true;
  hbTimer_.cancel();
  if (hbFailed_) hbFailed_(std::move(err));
}

}  // namespace orvel::realtime::detail
