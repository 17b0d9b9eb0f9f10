// engine/net: sockets and streams below HTTP (addresses, accepting, handover, TCP and TLS).
// The TLS stream.
#include "net/tls_stream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace engine {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Boost's error_category has a protected, non-virtual destructor: categories are never deleted.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class tls_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    if (value == static_cast<int>(tls_error::plain_http)) {
      return "the client sent plain HTTP to the TLS port";
    }
    return "TLS error";
  }
};
#pragma GCC diagnostic pop

// What a client that sent plain HTTP to the TLS port gets, as nginx answers it.
const std::string& plain_http_refusal() {
  static const std::string answer = [] {
    const std::string body = "This port speaks HTTPS: the request was sent as plain HTTP.\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }();
  return answer;
}

// OpenSSL's socket BIO as it is, but for two things. Its writes: send(2) with MSG_NOSIGNAL, so
// that a client that is gone costs EPIPE, not a SIGPIPE that ends a process which does not
// ignore it. Its reads: the stream's arrivals first (see tls_arrivals).
int send_without_signal(BIO* bio, const char* data, int size) {
  errno = 0;
  const ssize_t sent =
      ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<std::size_t>(size),
             MSG_NOSIGNAL);
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// A TLS record's header; OpenSSL reads it, then the record's body, each with a read of its own.
constexpr int record_header_bytes = 5;

// OpenSSL's reads: the bytes the stream read into its array (the BIO's data) first. Beyond them,
// the rest of a record whose header came is read from the socket at once (a large one, on its
// way); a read for a next header waits instead, with no system call: the stream's own read into
// the array tries the socket at once, and waits for it without re-arming the descriptor.
int read_arrived_first(BIO* bio, char* out, int size) {
  auto* const arrived = static_cast<tls_arrivals*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (arrived != nullptr && arrived->begin < arrived->end && size > 0) {
    const int taken = std::min(size, arrived->end - arrived->begin);
    std::memcpy(out, arrived->bytes.data() + arrived->begin, static_cast<std::size_t>(taken));
    arrived->begin = static_cast<std::uint16_t>(arrived->begin + taken);
    return taken;
  }
  if (arrived != nullptr && size <= record_header_bytes) {
    BIO_set_retry_read(bio);
    return -1;
  }
  static const auto read_socket = BIO_meth_get_read(BIO_s_socket());
  return read_socket(bio, out, size);
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                    "socket without SIGPIPE, after the stream's arrivals");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, send_without_signal);
    BIO_meth_set_read(made, read_arrived_first);
    BIO_meth_set_puts(made, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(made, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
    return made;
  }();
  return method;
}

// SSL_get_error reads the thread's error queue, which must hold nothing older than the call it
// explains. Emptied only when it holds something: ERR_clear_error wipes every slot, some
// hundreds of instructions at each of a request's SSL calls.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// A TLS connection opens with a handshake record (22); a plain HTTP request with its method, in
// capitals. Anything else goes to the handshake, which refuses it with an alert.
bool looks_like_plain_http(unsigned char first) { return first >= 'A' && first <= 'Z'; }

}  // namespace

const boost::system::error_category& tls_category() {
  static const tls_error_category category;
  return category;
}

tls_stream::tls_stream(asio::ip::tcp::socket&& socket,
                       std::shared_ptr<asio::ssl::context> context)
    : socket_(std::move(socket)),
      context_(std::move(context)),
      ssl_(SSL_new(context_->native_handle())) {
  BIO* const bio = socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
  if (!ssl_ || bio == nullptr) {
    BIO_free(bio);
    clear_errors();
    throw std::bad_alloc();
  }
  BIO_set_fd(bio, socket_.native_handle(), BIO_NOCLOSE);
  SSL_set_bio(ssl_.get(), bio, bio);  // the connection's now
  SSL_set_accept_state(ssl_.get());
}

tls_stream::~tls_stream() = default;

tls_stream::want tls_stream::outcome(int result, error_code& error) {
  const int code = SSL_get_error(ssl_.get(), result);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return want::read;
    case SSL_ERROR_WANT_WRITE:
      return want::write;
    case SSL_ERROR_ZERO_RETURN:
      error = asio::error::eof;  // the client's close_notify (or its plain close: see tls_context)
      break;
    case SSL_ERROR_SYSCALL:
      failed_ = true;
      error = errno != 0 ? error_code(errno, boost::system::system_category())
                         : error_code(asio::error::eof);
      break;
    default: {
      failed_ = true;
      const unsigned long reason = ERR_peek_error();
      error = reason != 0 ? error_code(static_cast<int>(reason), asio::error::get_ssl_category())
                          : error_code(asio::error::eof);
      break;
    }
  }
  clear_errors();
  return want::nothing;
}

tls_stream::want tls_stream::handshake_step::operator()(tls_stream& stream, error_code& error,
                                                         std::size_t&) {
  clear_errors();
  errno = 0;
  const int result = SSL_do_handshake(stream.ssl_.get());
  if (result == 1) {
    stream.established_ = true;
    return want::nothing;
  }
  return stream.outcome(result, error);
}

tls_stream::want tls_stream::read_step::operator()(tls_stream& stream, error_code& error,
                                                    std::size_t& bytes) {
  clear_errors();
  errno = 0;
  if (SSL_read_ex(stream.ssl_.get(), data, size, &bytes) == 1) return want::nothing;
  return stream.outcome(0, error);
}

tls_stream::want tls_stream::write_step::operator()(tls_stream& stream, error_code& error,
                                                     std::size_t& bytes) {
  clear_errors();
  errno = 0;
  if (SSL_write_ex(stream.ssl_.get(), data, size, &bytes) == 1) return want::nothing;
  return stream.outcome(0, error);
}

std::size_t tls_stream::try_write(const char* data, std::size_t size, error_code& error) {
  std::size_t bytes = 0;
  bind_arrivals();
  if (write_step{data, size}(*this, error, bytes) != want::nothing) {
    error = asio::error::would_block;
  }
  return bytes;
}

void tls_stream::bind_arrivals() { BIO_set_data(SSL_get_rbio(ssl_.get()), &arrived_); }

// Looks at the first byte read; the handshake, or the clear reads, then take it.
error_code tls_stream::refuse_plain_http() {
  if (arrived_.begin == arrived_.end || !looks_like_plain_http(arrived_.bytes[arrived_.begin])) {
    return {};
  }
  clear_ = true;
  // A fresh connection's socket buffer takes the whole answer; what it does not take is lost
  // with a client that would not have read it.
  const std::string& answer = plain_http_refusal();
  (void)::send(socket_.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
  return tls_error::plain_http;
}

void tls_stream::send_close_notify() {
  if (clear_ || !established_ || failed_ || notify_sent_) return;
  notify_sent_ = true;
  bind_arrivals();
  clear_errors();
  SSL_shutdown(ssl_.get());  // sends close_notify; the socket is non-blocking, so it never waits
  clear_errors();
}

void tls_stream::shutdown_send() {
  send_close_notify();
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
}

void tls_stream::cancel() {
  error_code ignored;
  socket_.cancel(ignored);
}

void tls_stream::close() {
  send_close_notify();
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace engine
