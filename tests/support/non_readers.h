// Clients that pipeline requests and never read an answer, on 127.0.0.1: each connection has a
// small receive buffer and sends its requests as fast as the server takes them, so the server's
// answers pile up on its side. A connection the server closes or resets is replaced by a new one,
// as a determined attacker does. One thread drives them all; they stop when destroyed. Over TLS
// each connection shakes hands in full first (no resumption: what costs the server most) and
// then never reads a record.
#pragma once

#include "network.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace test_support {

class non_reading_clients {
 public:
  // Opens `connections` connections to 127.0.0.1:port, each to send `requests_each` pipelined
  // GETs, with a receive buffer of `receive_buffer` bytes (the kernel doubles it and keeps a
  // floor of its own); a connection the server ends is replaced `replace_after` later (at once
  // for 0). Needs `connections` descriptors and a few more.
  non_reading_clients(int port, int connections, int requests_each,
                      std::chrono::milliseconds replace_after, int receive_buffer = 1024,
                      transport carrier = transport::plain);
  // Stops the clients and closes their connections.
  ~non_reading_clients();
  non_reading_clients(const non_reading_clients&) = delete;
  non_reading_clients& operator=(const non_reading_clients&) = delete;

  // Connections opened so far, replacements included, and the bytes of requests sent.
  std::uint64_t connections_opened() const { return opened_.load(); }
  std::uint64_t bytes_sent() const { return sent_.load(); }

 private:
  void run(int port, int connections);

  std::string requests_;
  int receive_buffer_;
  transport carrier_;
  std::chrono::milliseconds replace_after_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

struct fresh_client_counts {
  int tried = 0;
  int served = 0;  // a whole 200 within the limit, connecting (and the handshake) included
  int cut_off = 0;  // closed or reset by the server without a whole answer
  // Of those served: the median and the slowest time from connecting to the whole answer.
  std::chrono::milliseconds median{0};
  std::chrono::milliseconds slowest{0};
};

// Starts a fresh client every `interval` for `duration` (one thread each), each sending one GET
// with "Connection: close" to 127.0.0.1:port and waiting up to `limit` for the whole answer (a
// 200 with as many body bytes as its Content-Length says); returns once every one has ended.
fresh_client_counts run_fresh_clients(int port, std::chrono::milliseconds duration,
                                      std::chrono::milliseconds interval,
                                      std::chrono::milliseconds limit,
                                      transport carrier = transport::plain);

}  // namespace test_support
