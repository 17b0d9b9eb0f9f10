// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A TLS stream on an accepted TCP socket, with what plain_stream.h says a stream offers. OpenSSL
// reads and writes the socket's descriptor itself, and the stream waits for the socket with
// Asio when OpenSSL wants to read or write: the stream holds no buffer of its own, OpenSSL's are
// released while they are empty (SSL_MODE_RELEASE_BUFFERS), so an idle connection with no
// record buffered holds no read buffer, and an answer the socket takes whole is written in one
// SSL_write, one send(2).
//
// Before its first read the stream runs the server side of the handshake (`async_handshake`),
// after a look at the client's first byte: a client that sends plain HTTP to the TLS port gets a
// plain "400 Bad Request" that says why, and the handshake ends with `tls_error::plain_http`;
// the stream then reads and writes the socket in the clear (the session lingers and closes).
// `shutdown_send` and `close` send close_notify once the handshake is done, unless the
// connection failed. Not thread-safe: a stream lives on its session's worker thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace engine {

enum class tls_error {
  plain_http = 1,  // the client sent plain HTTP (answered 400)
};
const boost::system::error_category& tls_category();
inline boost::system::error_code make_error_code(tls_error e) {
  return {static_cast<int>(e), tls_category()};
}

class tls_stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  static constexpr bool needs_handshake = true;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  tls_stream(boost::asio::ip::tcp::socket socket,
             std::shared_ptr<boost::asio::ssl::context> context);
  tls_stream(tls_stream&&) noexcept = default;
  ~tls_stream();

  executor_type get_executor() { return socket_.get_executor(); }
  int native_handle() { return socket_.native_handle(); }
  // Whether the handshake resumed an earlier session (a ticket, or the port's session cache).
  bool resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

  template <typename Handler>
  void async_handshake(Handler handler) {
    socket_.async_wait(boost::asio::socket_base::wait_read,
                       [this, handler = std::move(handler)](
                           const boost::system::error_code& error) mutable {
                         if (error) return handler(error);
                         const boost::system::error_code refused = refuse_plain_http();
                         if (refused) return handler(refused);
                         drive_handshake(std::move(handler));
                       });
  }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    if (clear_) return socket_.async_read_some(buffer, std::forward<Handler>(handler));
    drive(read_step{buffer.data(), buffer.size()}, std::forward<Handler>(handler));
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    const boost::asio::const_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    if (clear_) return socket_.async_write_some(buffer, std::forward<Handler>(handler));
    drive(write_step{buffer.data(), buffer.size()}, std::forward<Handler>(handler));
  }

  std::size_t try_write(const char* data, std::size_t size, boost::system::error_code& error);

  template <typename Handler>
  void async_wait_readable(Handler&& handler) {
    if (has_buffered_input()) {
      return boost::asio::post(socket_.get_executor(),
                               [handler = std::forward<Handler>(handler)]() mutable {
                                 handler(boost::system::error_code());
                               });
    }
    socket_.async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(handler));
  }

  bool has_buffered_input() const { return !clear_ && SSL_has_pending(ssl_.get()) == 1; }

  void shutdown_send();
  void cancel();
  void close();

 private:
  // One attempt at an operation; `want` is what the socket must be ready for before the next.
  enum class want { nothing, read, write };
  struct handshake_step {
    want operator()(tls_stream& stream, boost::system::error_code& error, std::size_t& bytes);
  };
  struct read_step {
    void* data;
    std::size_t size;
    want operator()(tls_stream& stream, boost::system::error_code& error, std::size_t& bytes);
  };
  struct write_step {
    const void* data;
    std::size_t size;
    want operator()(tls_stream& stream, boost::system::error_code& error, std::size_t& bytes);
  };

  // What an SSL call's result `result` means: `want` to retry after, or an error (eof for a
  // clean close by the client).
  want outcome(int result, boost::system::error_code& error);
  boost::system::error_code refuse_plain_http();
  void send_close_notify();

  // Tries `step` at once and, while OpenSSL waits for the socket, again each time the socket is
  // ready; calls `handler(error, bytes)` from the event loop, never from inside this call.
  template <typename Step, typename Handler>
  void drive(Step step, Handler&& handler, bool from_loop = false) {
    boost::system::error_code error;
    std::size_t bytes = 0;
    const want next = step(*this, error, bytes);
    if (next == want::nothing) {
      if (from_loop) return handler(error, bytes);
      return boost::asio::post(socket_.get_executor(),
                               [handler = std::forward<Handler>(handler), error, bytes]() mutable {
                                 handler(error, bytes);
                               });
    }
    socket_.async_wait(next == want::read ? boost::asio::socket_base::wait_read
                                          : boost::asio::socket_base::wait_write,
                       [this, step, handler = std::forward<Handler>(handler)](
                           const boost::system::error_code& waited) mutable {
                         if (waited) return handler(waited, std::size_t{0});
                         drive(step, std::move(handler), true);
                       });
  }
  // The handshake's handler takes the error alone.
  template <typename Handler>
  void drive_handshake(Handler handler) {
    drive(handshake_step{}, [handler = std::move(handler)](const boost::system::error_code& error,
                                               std::size_t) mutable { handler(error); });
  }

  struct ssl_free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  boost::asio::ip::tcp::socket socket_;
  // Kept for what the context's callbacks hold (a password or verify callback's state).
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::unique_ptr<SSL, ssl_free> ssl_;
  bool established_ = false;
  bool failed_ = false;         // a fatal error: no close_notify, no further SSL call
  bool notify_sent_ = false;
  bool clear_ = false;          // the client spoke plain HTTP: the socket is read in the clear
};

}  // namespace engine

template <>
struct boost::system::is_error_code_enum<engine::tls_error> : std::true_type {};
