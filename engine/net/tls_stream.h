// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// A TLS stream on an accepted TCP socket, with what plain_stream.h says a stream offers. OpenSSL
// writes the socket's descriptor itself, and reads it through a small array of the stream's own:
// when OpenSSL waits for input, the stream reads the socket into that array with Asio (which
// tries the read at once and otherwise waits on the descriptor as registered, without a system
// call to re-arm it), and OpenSSL then takes its record from there, reading the socket itself
// only for a record that does not fit. OpenSSL's own buffers are released while they are empty
// (SSL_MODE_RELEASE_BUFFERS), so an idle connection with no record buffered holds no read
// buffer, and an answer the socket takes whole is written in one SSL_write, one send(2).
//
// Before its first read the stream runs the server side of the handshake (`async_handshake`),
// after a look at the client's first bytes: a client that sends plain HTTP to the TLS port gets
// a plain "400 Bad Request" that says why, and the handshake ends with `tls_error::plain_http`;
// the stream then reads and writes the socket in the clear (the session lingers and closes).
// `shutdown_send` and `close` send close_notify once the handshake is done, unless the
// connection failed. Not thread-safe: a stream lives on its session's worker thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// Bytes a TLS stream read from its socket that OpenSSL has not taken yet: most clients' requests
// and handshake messages whole (a request of wrk's is a 62-byte record, a ClientHello of
// OpenSSL's some 250-520 bytes). Empty whenever OpenSSL waits for the socket, since OpenSSL
// reads the socket itself only once they are taken.
struct tls_arrivals {
  std::array<unsigned char, 512> bytes;
  std::uint16_t begin = 0;
  std::uint16_t end = 0;
};

class tls_stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  static constexpr bool needs_handshake = true;

  // Throws std::bad_alloc when OpenSSL cannot make the connection's state.
  tls_stream(boost::asio::ip::tcp::socket&& socket,
             std::shared_ptr<boost::asio::ssl::context> context);
  tls_stream(tls_stream&&) noexcept = default;
  ~tls_stream();

  executor_type get_executor() { return socket_.get_executor(); }
  int native_handle() { return socket_.native_handle(); }
  // Whether the handshake resumed an earlier session (a ticket, or the port's session cache).
  bool resumed() const { return SSL_session_reused(ssl_.get()) == 1; }

  template <typename Handler>
  void async_handshake(Handler handler) {
    read_arrivals([this, handler = std::move(handler)](
                      const boost::system::error_code& error) mutable {
      if (error) return handler(error);
      const boost::system::error_code refused = refuse_plain_http();
      if (refused) return handler(refused);
      drive_handshake(std::move(handler), true);
    });
  }

  // With nothing buffered, the first attempt is the socket read into the array: an SSL_read
  // first would only find the socket empty, one system call more.
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    const boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    if (clear_) return read_clear(buffer, std::forward<Handler>(handler));
    const read_step step{buffer.data(), buffer.size()};
    if (!has_buffered_input()) {
      return wait_and_drive(step, want::read, std::forward<Handler>(handler));
    }
    drive(step, std::forward<Handler>(handler));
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

  bool has_buffered_input() const {
    return !clear_ && (arrived_.begin < arrived_.end || SSL_has_pending(ssl_.get()) == 1);
  }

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
  // OpenSSL's socket reads look here first; the stream may have moved since the last call.
  void bind_arrivals();
  // A socket read that ended the connection, or failed, as OpenSSL would have reported it.
  void note_read_error(const boost::system::error_code& error) {
    if (error != boost::asio::error::eof && error != boost::asio::error::operation_aborted) {
      failed_ = true;
    }
  }

  // Reads what the socket has into `arrived_` (which is empty), waiting until it has something;
  // `handler(error)` runs from the event loop.
  template <typename Handler>
  void read_arrivals(Handler&& handler) {
    arrived_.begin = arrived_.end = 0;
    socket_.async_read_some(
        boost::asio::buffer(arrived_.bytes),
        [this, handler = std::forward<Handler>(handler)](const boost::system::error_code& error,
                                                         std::size_t bytes) mutable {
          if (error) note_read_error(error);
          arrived_.end = static_cast<std::uint16_t>(bytes);
          handler(error);
        });
  }

  // In the clear (after the 400), bytes that arrived before the refusal come first.
  template <typename Handler>
  void read_clear(boost::asio::mutable_buffer buffer, Handler&& handler) {
    if (arrived_.begin == arrived_.end) {
      return socket_.async_read_some(buffer, std::forward<Handler>(handler));
    }
    const std::size_t bytes = boost::asio::buffer_copy(
        buffer, boost::asio::buffer(arrived_.bytes.data() + arrived_.begin,
                                    arrived_.end - arrived_.begin));
    arrived_.begin = static_cast<std::uint16_t>(arrived_.begin + bytes);
    boost::asio::post(socket_.get_executor(),
                      [handler = std::forward<Handler>(handler), bytes]() mutable {
                        handler(boost::system::error_code(), bytes);
                      });
  }

  // Tries `step` at once and, while OpenSSL waits for the socket, again each time the socket is
  // ready; calls `handler(error, bytes)` from the event loop, never from inside this call.
  template <typename Step, typename Handler>
  void drive(Step step, Handler&& handler, bool from_loop = false) {
    boost::system::error_code error;
    std::size_t bytes = 0;
    bind_arrivals();
    const want next = step(*this, error, bytes);
    if (next == want::nothing) {
      if (from_loop) return handler(error, bytes);
      return boost::asio::post(socket_.get_executor(),
                               [handler = std::forward<Handler>(handler), error, bytes]() mutable {
                                 handler(error, bytes);
                               });
    }
    wait_and_drive(step, next, std::forward<Handler>(handler));
  }
  // Waits for the socket (a read: into `arrived_`), then drives `step` on.
  template <typename Step, typename Handler>
  void wait_and_drive(Step step, want next, Handler&& handler) {
    if (next == want::read) {
      return read_arrivals([this, step, handler = std::forward<Handler>(handler)](
                               const boost::system::error_code& error) mutable {
        if (error) return handler(error, std::size_t{0});
        drive(step, std::move(handler), true);
      });
    }
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       [this, step, handler = std::forward<Handler>(handler)](
                           const boost::system::error_code& waited) mutable {
                         if (waited) return handler(waited, std::size_t{0});
                         drive(step, std::move(handler), true);
                       });
  }
  // The handshake's handler takes the error alone.
  template <typename Handler>
  void drive_handshake(Handler handler, bool from_loop) {
    drive(handshake_step{},
          [handler = std::move(handler)](const boost::system::error_code& error,
                                         std::size_t) mutable { handler(error); },
          from_loop);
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
  tls_arrivals arrived_;
};

}  // namespace engine

template <>
struct boost::system::is_error_code_enum<engine::tls_error> : std::true_type {};
