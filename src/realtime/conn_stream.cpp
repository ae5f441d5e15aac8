// The byte stream under the WebSocket: each TCP and TLS operation compiled once, for one
// handler type.
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "realtime/ws_conn.h"

namespace orvel::realtime::detail {

// Exactly one of tls_ and plain_ is set here, and the operations below choose by testing tls_.
byteStream::byteStream(asio::io_context& io, ssl::context* tls) {
  if (tls) {
    tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, *tls);
  } else {
    plain_ = std::make_unique<beast::tcp_stream>(io);
  }
}

byteStream::~byteStream() = default;

// For TLS this is the TCP layer inside the TLS stream, so connecting and closing work the same way
// for both kinds.
beast::tcp_stream& byteStream::tcp() { return tls_ ? tls_->next_layer() : *plain_; }

void byteStream::close() { tcp().close(); }

// b holds only descriptors; the memory they point to must stay valid until done runs.
void byteStream::readSome(std::vector<asio::mutable_buffer> b, handler done) {
  if (tls_) {
    tls_->async_read_some(b, std::move(done));
  } else {
    plain_->async_read_some(b, std::move(done));
  }
}

void byteStream::writeSome(std::vector<asio::const_buffer> b, handler done) {
  if (tls_) {
    tls_->async_write_some(b, std::move(done));
  } else {
    plain_->async_write_some(b, std::move(done));
  }
}

// Needs a TLS stream, as tls_ is used unchecked; startTLS() calls it only after tls() gave a
// non-null pointer.
void byteStream::asyncClientHandshake(std::function<void(beast::error_code)> done) {
  tls_->async_handshake(ssl::stream_base::client, std::move(done));
}

void byteStream::asyncTeardown(beast::role_type role, std::function<void(beast::error_code)> done) {
  using beast::websocket::async_teardown;
  // The TLS overload also performs the TLS shutdown, which the plain one has no need of.
  if (tls_) {
    async_teardown(role, *tls_, std::move(done));
  } else {
    async_teardown(role, *plain_, std::move(done));
  }
}

}  // namespace orvel::realtime::detail
