// Loopback networking for tests: free ports and raw HTTP exchanges, so that what the service puts
// on the wire is seen byte for byte.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {

// connect() failed: refused, or the peer could not be reached; what() names the system's reason.
struct connect_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// socket() failed: the process (EMFILE) or the system (ENFILE) is out of descriptors, or another
// reason that what() names. A fault of the test, never of the server: the helpers that report a
// failed connection as false or as nothing let this through.
struct socket_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A TCP port below the ephemeral range that was free on every IPv4 interface a moment ago.
int pick_free_port();

// Whether a TCP connection to host:port is accepted; `host` is an IPv4 address. Throws
// socket_error.
bool accepts_connections(int port, const char* host = "127.0.0.1");

// Polls until 127.0.0.1:port accepts connections or `limit` runs out.
bool wait_until_serving(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends `request` as it is to host:port (an IPv4 or IPv6 address) and returns every byte read
// until the peer closes or `limit` passes. Returns nothing when connect() fails; throws
// socket_error.
std::optional<std::string> exchange(int port, const std::string& request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5),
                                    const char* host = "127.0.0.1");

// What carries a test's clients: plain TCP, or TLS over it.
enum class transport { plain, tls };

// What a test does with one client connection, whatever carries it: plain TCP (`connection`) or
// TLS (`tls_connection`, tls_connection.h), so that one table of cases runs over either.
class client_stream {
 public:
  struct received_bytes {
    std::string bytes;
    bool closed = false;
  };
  virtual ~client_stream() = default;

  // Sends every byte; false when the peer has gone (or, over TLS, the write failed).
  virtual bool send(const std::string& bytes) = 0;
  // Reads until `marker` has arrived, the peer closes or `limit` passes; returns what came.
  virtual std::string receive_until(const std::string& marker,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;
  // Reads until the peer closes or `limit` passes.
  std::string receive_all(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return receive_until("", limit);
  }
  // Reads until the peer closes (or resets) the connection or `limit` passes; `closed` tells
  // which.
  virtual received_bytes receive_until_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;
  // The socket, for what a test sets on it itself (buffer sizes, SO_LINGER).
  virtual int descriptor() const = 0;
};

// One plain TCP client connection, closed when destroyed.
class connection : public client_stream {
 public:
  // Connects to host:port (an IPv4 or IPv6 address). Throws connect_error when refused (or the
  // peer cannot be reached), socket_error when no socket can be had.
  explicit connection(int port, const char* host = "127.0.0.1");
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool send(const std::string& bytes) override;
  std::string receive_until(const std::string& marker,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) override;
  received_bytes receive_until_closed(
      std::chrono::milliseconds limit = std::chrono::seconds(5)) override;
  int descriptor() const override { return fd_; }

 private:
  int fd_;
};

struct http_reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Parses a complete HTTP/1.1 response. Throws std::runtime_error when it is not one.
http_reply parse_reply(const std::string& raw);

// Sends one request with "Connection: close" (and the body, with its Content-Length, when not
// empty) and parses the reply. Throws connect_error or socket_error as `connection` does, and
// std::runtime_error when the reply is not HTTP.
http_reply send_request(int port, const std::string& method, const std::string& target,
                        const std::string& body = "");

// The segments with data that the TCP connection `descriptor` has received so far, from the
// kernel's TCP_INFO: how many packets its peer's bytes came in. Throws socket_error, with the
// system's reason, when the kernel does not say.
unsigned data_segments_received(int descriptor);

}  // namespace test_support
