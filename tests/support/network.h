// Loopback networking for tests: free ports and raw HTTP exchanges, so that what the service puts
// on the wire is seen byte for byte.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// A TCP port below the ephemeral range that was free on every IPv4 interface a moment ago.
int pick_free_port();

// Whether a TCP connection to host:port is accepted; `host` is an IPv4 address.
bool accepts_connections(int port, const char* host = "127.0.0.1");

// Polls until 127.0.0.1:port accepts connections or `limit` runs out.
bool wait_until_serving(int port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Sends `request` as it is to host:port (an IPv4 or IPv6 address) and returns every byte read
// until the peer closes or `limit` passes. Returns nothing when the connection is refused.
std::optional<std::string> exchange(int port, const std::string& request,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5),
                                    const char* host = "127.0.0.1");

// One client connection, closed when destroyed.
class connection {
 public:
  // Connects to host:port (an IPv4 or IPv6 address); throws std::runtime_error when refused.
  explicit connection(int port, const char* host = "127.0.0.1");
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  bool send(const std::string& bytes);
  // Reads until `marker` has arrived, the peer closes or `limit` passes; returns what came.
  std::string receive_until(const std::string& marker,
                            std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the peer closes or `limit` passes.
  std::string receive_all(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads until the peer closes (or resets) the connection or `limit` passes; `closed` tells
  // which.
  struct received_bytes {
    std::string bytes;
    bool closed = false;
  };
  received_bytes receive_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  int descriptor() const { return fd_; }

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
// empty) and parses the reply. Throws std::runtime_error when the connection is refused or the
// reply is not HTTP.
http_reply send_request(int port, const std::string& method, const std::string& target,
                        const std::string& body = "");

}  // namespace test_support
