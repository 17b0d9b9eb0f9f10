/*
 * Drives OpenSSL over a non-blocking socket: each call is tried first, and when it asks for the
 * socket to become readable or writable, wait_for polls until then or the deadline, and the call
 * is repeated. The handshake, send and read_some each run this loop, and the receive calls build
 * on read_some. OpenSSL's error queue belongs to the thread, not to a connection, so errors are
 * cleared here lest a later SSL_get_error on the same thread misjudge another connection.
 */
#include "tls_connection.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <stdexcept>

namespace test_support {

// SSL_CTX is safe to share between threads once made.
SSL_CTX* tls_client_context() {
  // Made once, on the first call, while other threads wait; if the lambda throws, the next call
  // tries again.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) throw std::runtime_error("cannot make an OpenSSL client context");
    // ALPN's wire form is a length byte, then the name: 8 for the characters of http/1.1. The
    // array holds 10 bytes with its closing zero, so 9 are passed.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(made, alpn, sizeof alpn - 1);
    return made;
  }();
  return context;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection ended";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

int milliseconds_left(steady_clock::time_point deadline) {
  // Truncates to whole milliseconds: 0.9 ms left becomes 0, which callers take as time up.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for the socket to be ready for what OpenSSL asked (`error`); false when it is not by
// `deadline`, or OpenSSL asked for nothing a socket can give.
bool wait_for(int fd, int error, steady_clock::time_point deadline) {
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  pollfd waiting{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
  const int left = milliseconds_left(deadline);
  // poll also returns above 0 on an error or hang-up; the caller's repeated OpenSSL call then
  // finds the cause.
  return left > 0 && ::poll(&waiting, 1, left) > 0;
}

}  // namespace

sigpipe_held::sigpipe_held() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
}

sigpipe_held::~sigpipe_held() {
  if (sigismember(&before_, SIGPIPE)) return;  // held already, by a caller
  const timespec now{0, 0};
  // The zero timeout takes a pending SIGPIPE without waiting. This must precede restoring the
  // mask, which would otherwise deliver the signal.
  while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

tls_connection::tls_connection(int port, const char* host, milliseconds limit)
    : socket_(port, host), ssl_(SSL_new(tls_client_context())) {
  if (!ssl_) throw handshake_error("cannot make an OpenSSL connection: " + openssl_reason());
  // Non-blocking, so that no read or write outlasts its limit.
  ::fcntl(socket_.descriptor(), F_SETFL, ::fcntl(socket_.descriptor(), F_GETFL) | O_NONBLOCK);
  SSL_set_fd(ssl_.get(), socket_.descriptor());
  const sigpipe_held no_sigpipe;
  const auto deadline = steady_clock::now() + limit;
  for (;;) {
    const int done = SSL_connect(ssl_.get());
    if (done == 1) return;
    const int error = SSL_get_error(ssl_.get(), done);
    // When time runs out, error still holds a WANT value, which tells a silent server from a
    // failed handshake.
    if (!wait_for(socket_.descriptor(), error, deadline)) {
      throw handshake_error("TLS handshake with port " + std::to_string(port) + " failed: " +
                            (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE
                                 ? "no answer in time"
                                 : openssl_reason()));
    }
  }
}

tls_connection::~tls_connection() { ERR_clear_error(); }

bool tls_connection::send(const std::string& bytes) {
  // Writing zero bytes gives no positive count, the loop's only sign of success.
  if (bytes.empty()) return true;
  // OpenSSL wants a write that could not finish retried with the same bytes; without partial
  // writes, one that succeeds has written them all.
  const sigpipe_held no_sigpipe;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const int written = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    if (written > 0) return true;
    if (!wait_for(socket_.descriptor(), SSL_get_error(ssl_.get(), written), deadline)) {
      ERR_clear_error();
      return false;
    }
  }
}

tls_connection::read_result tls_connection::read_some(std::string& into, milliseconds limit) {
  const sigpipe_held no_sigpipe;
  const auto deadline = steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    // Reads before waiting, since OpenSSL may already hold decrypted bytes that poll on the socket
    // would not show.
    const int got = SSL_read(ssl_.get(), buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      return read_result::data;
    }
    const int error = SSL_get_error(ssl_.get(), got);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      // close_notify, a FIN without it, a reset, or a fatal alert: the server has ended it.
      ERR_clear_error();
      return read_result::closed;
    }
    if (!wait_for(socket_.descriptor(), error, deadline)) return read_result::nothing_yet;
  }
}

std::string tls_connection::receive_until(const std::string& marker, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  std::string received;
  // Searches all the bytes so far, as a marker may be split between reads. An empty marker reads
  // until the close or the limit. The result may lack the marker or run past it.
  while (marker.empty() || received.find(marker) == std::string::npos) {
    const int left = milliseconds_left(deadline);
    if (left <= 0 || read_some(received, milliseconds(left)) != read_result::data) break;
  }
  return received;
}

client_stream::received_bytes tls_connection::receive_until_closed(milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  received_bytes result;
  for (;;) {
    // Each read gets only what remains: of 5,000 ms, a first read that took 1,200 leaves 3,800.
    const int left = milliseconds_left(deadline);
    if (left <= 0) return result;
    switch (read_some(result.bytes, milliseconds(left))) {
      case read_result::data: break;
      case read_result::nothing_yet: return result;
      case read_result::closed: result.closed = true; return result;
    }
  }
}

}  // namespace test_support
