// Closing: at once, with no closing handshake; pending operations fail.
#include <boost/asio/post.hpp>

#include "realtime/ws_conn.h"

namespace orvel::realtime::detail {

wsConn::~wsConn() {
  // Stop the loop, then let the socket's destructor close it.
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void wsConn::abort() {
  asio::post(io_, [this] { abortNow(); });
}

base::CancelHook wsConn::onCancel(const base::Context& ctx) {
  return ctx.on_cancel([this] { asio::post(io_, [this] { abortNow(); }); });
}

void wsConn::abortNow() {
  if (aborted_) return;
  aborted_ = true;
  resolver_.cancel();
  hbTimer_.cancel();
  hbLimit_.cancel();
  ws_.next_layer().close();
}

}  // namespace orvel::realtime::detail
