// Keep-alive load on loopback: a fixed number of client connections, each sending GET, PUT, POST
// and DELETE in turn and waiting for each answer, until stopped or until a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace test_support {

struct load_counts {
  std::uint64_t answered = 0;       // replies that were 200 "Hello World!"
  std::uint64_t not_ok = 0;         // complete replies of any other kind
  std::uint64_t socket_errors = 0;  // refused, reset or cut-off connections (then reconnected)
};

class load_generator {
 public:
  // Starts `connections` clients against 127.0.0.1:port; each stops after `limit` at the latest.
  load_generator(int port, int connections, std::chrono::milliseconds limit);
  // Stops the clients and waits for them.
  ~load_generator();
  load_generator(const load_generator&) = delete;
  load_generator& operator=(const load_generator&) = delete;

  // Waits until the clients reach their time limit; returns what they saw.
  load_counts wait();
  // Stops the clients now, waits for them and returns what they saw.
  load_counts stop();
  // What the clients saw so far.
  load_counts counts() const;

 private:
  void run_client(int port, std::chrono::steady_clock::time_point deadline);
  load_counts join();

  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> not_ok_{0};
  std::atomic<std::uint64_t> socket_errors_{0};
  std::vector<std::thread> clients_;
};

}  // namespace test_support
