// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The byte stream a session reads and writes: here a TCP socket as accepted (non-blocking). A
// session is a template on its stream (see http1/session.h), so every call below is resolved at
// compile time: no virtual call between a session and its socket.
//
// What a stream offers (the TLS stream offers the same):
//   get_executor(), native_handle()
//   async_read_some(buffers, handler), async_write_some(buffers, handler): as Asio's sockets
//     (handlers never run inside the call);
//   try_write(data, size, error) -> bytes taken now, without waiting (0 with `would_block`);
//   async_wait_readable(handler): once a read would find something;
//   has_buffered_input(): input already taken from the socket that a read returns at once;
//   shutdown_send(), cancel(), close(): never throw.
//   needs_handshake: whether `async_handshake(handler)` must run before the first read.
// Not thread-safe: a stream lives on its session's worker thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace engine {

class plain_stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  static constexpr bool needs_handshake = false;

  // By rvalue, as the session's constructor takes its stream: each move of a socket costs some
  // hundred instructions of a new connection (the moved-from one is destroyed too).
  explicit plain_stream(boost::asio::ip::tcp::socket&& socket) : socket_(std::move(socket)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  int native_handle() { return socket_.native_handle(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // One send(2); the socket is non-blocking, so a full socket buffer takes part or nothing.
  std::size_t try_write(const char* data, std::size_t size, boost::system::error_code& error) {
    for (;;) {
      const ssize_t sent = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        error = boost::asio::error::would_block;
      } else {
        error.assign(errno, boost::system::system_category());
      }
      return 0;
    }
  }

  template <typename Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

  bool has_buffered_input() const { return false; }

  void shutdown_send() {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }
  void cancel() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace engine
