// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// What the engine counts: per worker, into a block of counters that only that worker's thread
// writes (its own cache lines, so no request writes memory another thread writes), and per
// port the same (written under its accept lock); a reader sums every block. Counters are relaxed atomics, bumped with a
// plain load and store (one writer), read from any thread at any time: a sum taken while workers
// run is each counter's value at some moment during the read.
//
// Blocks live as long as the `engine_stats` that made them, which the server keeps for its own
// life, so counters never go back while the process runs (a stop and a start of the engine add
// blocks; they do not reset any).
#pragma once

#include "http1/events.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace engine {

class relaxed_counter {
 public:
  // Single writer: a load and a store, no locked read-modify-write.
  void add(std::uint64_t amount = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  std::uint64_t read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds of the request-duration histogram's buckets, in seconds (+Inf follows).
inline constexpr std::array<double, 16> duration_bounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,     2.5,   5,    10};

// Status codes counted one by one: 100 to 599; any other lands in the last slot.
inline constexpr std::size_t counted_codes = 501;

// One worker's counters. Written by its thread alone.
struct alignas(64) worker_stats {
  relaxed_counter bytes_read;
  relaxed_counter bytes_written;
  relaxed_counter duration_nanoseconds;  // the histogram's sum
  std::array<relaxed_counter, duration_bounds.size() + 1> duration_buckets;  // not cumulative
  std::array<relaxed_counter, static_cast<std::size_t>(close_reason::count_)> closed;
  std::array<relaxed_counter, static_cast<std::size_t>(engine_answer::count_)> engine_answers;
  std::array<relaxed_counter, static_cast<std::size_t>(tls_handshake::count_)> tls_handshakes;
  std::array<std::array<relaxed_counter, counted_codes>,
             static_cast<std::size_t>(request_method::count_)> requests;

  void count_closed(close_reason reason) { closed[static_cast<std::size_t>(reason)].add(); }
  void count_engine_answer(engine_answer what) {
    engine_answers[static_cast<std::size_t>(what)].add();
  }
  void count_tls_handshake(tls_handshake result) {
    tls_handshakes[static_cast<std::size_t>(result)].add();
  }
  // An answer's last byte went to the kernel, `taken` after its request's last byte arrived.
  void count_answer(request_method method, unsigned code, std::chrono::nanoseconds taken);
};

// A port's accept counters. Written under the port's accept lock, one thread at a time.
struct alignas(64) accept_stats {
  static constexpr std::size_t counted_errnos = 134;  // errno values below this, one by one
  relaxed_counter accepted;
  std::array<relaxed_counter, counted_errnos + 1> failures;  // by errno; the last: any other

  void count_failure(int error);
};

// Every counter summed, and the gauges, at one reading.
struct stats_totals {
  std::uint64_t accepted = 0;
  std::uint64_t open_connections = 0;
  std::uint64_t bytes_read = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t restarts = 0;
  std::uint64_t log_lines_lost = 0;
  std::uint64_t duration_nanoseconds = 0;
  std::array<std::uint64_t, duration_bounds.size() + 1> duration_buckets{};
  std::array<std::uint64_t, static_cast<std::size_t>(close_reason::count_)> closed{};
  std::array<std::uint64_t, static_cast<std::size_t>(engine_answer::count_)> engine_answers{};
  std::array<std::uint64_t, static_cast<std::size_t>(tls_handshake::count_)> tls_handshakes{};
  std::array<std::uint64_t, accept_stats::counted_errnos + 1> accept_failures{};
  std::array<std::array<std::uint64_t, counted_codes>,
             static_cast<std::size_t>(request_method::count_)> requests{};

  std::uint64_t requests_total() const;
};

// The blocks of one server. Thread-safe: blocks are added under a lock, summed under it.
class engine_stats {
 public:
  // A new block, for a worker that is starting (or a port that opens); valid as long as this.
  worker_stats& new_worker_block();
  accept_stats& new_accept_block();

  void count_restart() { restarts_.fetch_add(1, std::memory_order_relaxed); }

  // Sums every block; `open_connections` is the server's gauge, given by the caller.
  stats_totals read(std::uint64_t open_connections) const;

 private:
  mutable std::mutex mutex_;
  std::deque<worker_stats> workers_;
  std::deque<accept_stats> accepting_;
  std::atomic<std::uint64_t> restarts_{0};
};

// Prometheus text exposition format 0.0.4: the engine's counters, then the process's own.
std::string render_prometheus(const stats_totals& totals);

// Label values, for the rendering and the tests.
const char* name_of(close_reason reason);
const char* name_of(engine_answer what);
const char* name_of(request_method method);
const char* name_of(tls_handshake result);
unsigned code_of(engine_answer what);

}  // namespace engine
