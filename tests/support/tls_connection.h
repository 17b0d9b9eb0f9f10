// A TLS client connection for tests (OpenSSL), with the same send and read calls as the plain
// `connection`: a case written against client_stream runs over either. It verifies no
// certificate (the tests' are self-signed) and offers ALPN "http/1.1".
#pragma once

#include "network.h"

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

namespace test_support {

// The handshake failed or did not end in time; what() names OpenSSL's reason.
struct handshake_error : connect_error {
  using connect_error::connect_error;
};

// The client context every test connection shares (no certificate check, ALPN "http/1.1"); safe
// to use from any thread.
SSL_CTX* tls_client_context();

// Holds SIGPIPE back on the calling thread while it lives, for code that lets OpenSSL write to a
// socket itself: OpenSSL's socket BIO writes with write(), not send(MSG_NOSIGNAL), and a server
// that closed first would end the test process instead of failing the write with EPIPE. Nests;
// a SIGPIPE raised meanwhile is discarded when the outermost one ends.
class sigpipe_held {
 public:
  sigpipe_held();
  ~sigpipe_held();
  sigpipe_held(const sigpipe_held&) = delete;
  sigpipe_held& operator=(const sigpipe_held&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
};

class tls_connection : public client_stream {
 public:
  // Connects to host:port and shakes hands within `limit`. Throws connect_error or socket_error
  // as `connection` does, and handshake_error when the handshake fails.
  explicit tls_connection(int port, const char* host = "127.0.0.1",
                          std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Frees the connection without close_notify, as a client that just goes away.
  ~tls_connection() override;
  tls_connection(const tls_connection&) = delete;
  tls_connection& operator=(const tls_connection&) = delete;

  // Writes `bytes` as TLS records; false when the server stops taking them for 10 s, or the
  // connection fails.
  bool send(const std::string& bytes) override;
  std::string receive_until(const std::string& marker,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) override;
  // `closed` is true for close_notify, a FIN without it, or a reset.
  received_bytes receive_until_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) override;
  int descriptor() const override { return socket_.descriptor(); }

 private:
  struct ssl_free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  enum class read_result { data, nothing_yet, closed };
  // One read of at most what is there, waiting up to `limit` for it.
  read_result read_some(std::string& into, std::chrono::milliseconds limit);

  connection socket_;
  std::unique_ptr<SSL, ssl_free> ssl_;
};

}  // namespace test_support
