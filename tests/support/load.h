// Keep-alive load on loopback: a fixed number of client connections, each sending GET, PUT, POST
// and DELETE in turn and waiting for each answer, until stopped or until a time limit. Every
// answer's latency is recorded, so that stalls show as well as failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

struct load_counts {
  std::uint64_t answered = 0;       // replies that were 200 "Hello World!"
  std::uint64_t not_ok = 0;         // complete replies of any other kind
  std::uint64_t socket_errors = 0;  // refused, reset or cut-off connections (then reconnected)
  // Of the socket errors, the connections that could not be made (refused: nobody listens), so
  // before any request was sent on them: the rest lost a request that was sent.
  std::uint64_t not_connected = 0;
  // Of the answered requests, once the clients have ended (zero before): how many took longer
  // than 100 ms and than a second from sending to the whole answer, and the 99th percentile and
  // worst latency.
  std::uint64_t over_100_ms = 0;
  std::uint64_t over_one_second = 0;
  std::chrono::microseconds p99{0};
  std::chrono::microseconds worst{0};
};

class load_generator {
 public:
  // Starts `connections` clients against 127.0.0.1:port; each stops after `limit` at the latest.
  // An answer not complete within `answer_limit` counts as a socket error.
  load_generator(int port, int connections, std::chrono::milliseconds limit,
                 std::chrono::milliseconds answer_limit = std::chrono::seconds(2));
  // Stops the clients and waits for them.
  ~load_generator();
  load_generator(const load_generator&) = delete;
  load_generator& operator=(const load_generator&) = delete;

  // Waits until the clients reach their time limit; returns what they saw.
  load_counts wait();
  // Stops the clients now, waits for them and returns what they saw.
  load_counts stop();
  // What the clients saw so far (without the latencies, which are summed up at their end).
  load_counts counts() const;

 private:
  void run_client(int port, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds answer_limit);
  load_counts join();

  std::mutex latencies_mutex_;
  std::vector<std::chrono::microseconds> latencies_;  // of every answered request, once ended

  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> not_ok_{0};
  std::atomic<std::uint64_t> socket_errors_{0};
  std::atomic<std::uint64_t> not_connected_{0};
  std::vector<std::thread> clients_;
};

}  // namespace test_support
