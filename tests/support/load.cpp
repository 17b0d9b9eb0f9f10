/*
 * Runs one thread per client, each sending requests over its own connection until a deadline or
 * the stop flag ends it. The counters are atomics that all threads share, so counts() can be read
 * while they run; latencies are collected per thread and merged under the mutex when a client
 * ends. join() therefore waits for every thread before it works out the percentiles.
 */
#include "load.h"

#include "network.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

// run_client picks from these by n % 4, so the number of entries and that divisor belong together.
const char* const requests[] = {
    "GET /load?i=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "PUT /load HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
    "POST /load HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
    "DELETE /load/7 HTTP/1.1\r\nHost: x\r\n\r\n",
};

}  // namespace

load_generator::load_generator(int port, int connections, std::chrono::milliseconds limit,
                               std::chrono::milliseconds answer_limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < connections; ++i) {
    clients_.emplace_back([this, port, deadline, answer_limit] {
      run_client(port, deadline, answer_limit);
    });
  }
}

load_generator::~load_generator() { stop(); }

load_counts load_generator::wait() { return join(); }

load_counts load_generator::stop() {
  // Clients look at this flag between requests only, so a request in flight is finished, or times
  // out, before join() returns.
  stopping_ = true;
  return join();
}

load_counts load_generator::join() {
  for (std::thread& client : clients_) {
    // A thread already joined is skipped, which lets the destructor call stop() after wait() or
    // stop().
    if (client.joinable()) client.join();
  }
  load_counts result = counts();
  const std::lock_guard<std::mutex> lock(latencies_mutex_);
  if (latencies_.empty()) return result;
  std::sort(latencies_.begin(), latencies_.end());
  // upper_bound finds the first latency above the bound: one of exactly 100 ms is not counted as
  // over it.
  const auto longer_than = [this](std::chrono::microseconds bound) {
    return static_cast<std::uint64_t>(
        latencies_.end() - std::upper_bound(latencies_.begin(), latencies_.end(), bound));
  };
  result.over_100_ms = longer_than(std::chrono::milliseconds(100));
  result.over_one_second = longer_than(std::chrono::seconds(1));
  // The index stays below the size: 200 latencies give 198, the second largest, and a single one
  // gives 0.
  result.p99 = latencies_[latencies_.size() * 99 / 100];
  result.worst = latencies_.back();
  return result;
}

load_counts load_generator::counts() const {
  return load_counts{answered_.load(), not_ok_.load(), socket_errors_.load(),
                     not_connected_.load()};
}

void load_generator::run_client(int port, std::chrono::steady_clock::time_point deadline,
                                std::chrono::milliseconds answer_limit) {
  std::vector<std::chrono::microseconds> latencies;
  std::optional<connection> client;
  for (std::size_t n = 0; !stopping_ && std::chrono::steady_clock::now() < deadline; ++n) {
    try {
      // The connection is kept from one request to the next and made anew only after a reset.
      if (!client) client.emplace(port);
    } catch (const std::runtime_error&) {
      ++socket_errors_;
      ++not_connected_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto sent = std::chrono::steady_clock::now();
    const std::string reply =
        client->send(requests[n % 4]) ? client->receive_until("\r\n\r\n", answer_limit)
                                      : std::string();
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      // The read that brought the end of the head may have brought the body too; waiting for it
      // again would then time out. Otherwise the body gets an answer_limit of its own.
      const std::string body = reply.find("Hello World!") != std::string::npos
                                   ? std::string("Hello World!")
                                   : client->receive_until("Hello World!", answer_limit);
      if (body.find("Hello World!") != std::string::npos) {
        ++answered_;
        latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - sent));
        // A server that says it closes (a balancer after its keep-alive requests, a host that
        // drains) gets a new connection for the next request, as HTTP clients do.
        if (reply.find("\r\nConnection: close\r\n") != std::string::npos) client.reset();
        continue;
      }
      ++socket_errors_;
    } else if (reply.rfind("HTTP/1.1 ", 0) == 0) {
      ++not_ok_;
    } else {
      ++socket_errors_;
    }
    // Whatever else came may still be on the way; a fresh connection starts clean.
    client.reset();
  }
  const std::lock_guard<std::mutex> lock(latencies_mutex_);
  latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
}

}  // namespace test_support
