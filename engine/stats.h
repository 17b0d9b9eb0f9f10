// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// What the engine counts: per worker, into a block of counters that only that worker's thread
// writes (its own cache lines, so no request writes memory another thread writes), and per
// accept thread the same; a reader sums every block. Counters are relaxed atomics, bumped with a
// plain load and store (one writer), read from any thread at any time: a sum taken while workers
// run is each counter's value at some moment during the read.
//
// Blocks live as long as the `engine_stats` that made them, which the server keeps for its own
// life, so counters never go back while the process runs (a stop and a start of the engine add
// blocks; they do not reset any).
#pragma once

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

// Why a connection ended, as `hello_service_http_connections_closed_total{reason}` says.
enum class close_reason : std::uint8_t {
  client_closed,   // the client closed or reset it
  idle_timeout,    // keep-alive wait for a next request ran out
  header_timeout,  // the request line and headers did not arrive in time
  body_timeout,    // the request body did not arrive in time
  send_timeout,    // the client did not take its answer in time
  evicted,         // closed to make room at the connection limit
  refused,         // waited at the connection limit for room and got none
  protocol_error,  // the engine refused a request (4xx) and closed
  server_error,    // the engine answered 500 or 503 itself and closed
  last_answer,     // closed after an answer with "Connection: close" (the client's or the limit's)
  drain,           // its port closed (a stop), or a restart left its port without a listener
  stopped,         // the engine stopped with the connection still open
  count_
};

// Answers the engine made itself, as `hello_service_http_engine_answers_total{code,reason}`.
enum class engine_answer : std::uint8_t {
  bad_request,        // 400: the request breaks HTTP/1.1 framing or syntax
  bad_target,         // 400: a target the library cannot take as a URI
  body_too_large,     // 413: HELLO_MAX_BODY_BYTES
  uri_too_long,       // 414: the request line alone exceeds HELLO_MAX_HEADER_BYTES
  header_too_large,   // 431: HELLO_MAX_HEADER_BYTES
  not_implemented,    // 501: a transfer coding other than chunked
  other_refusal,      // another 4xx from the request reader
  plain_http,         // 400: plain HTTP sent to a TLS port
  reply_unsendable,   // 500: the listener's reply cannot be put on the wire
  reply_body_failed,  // 500: the reply's body stream failed
  handler_timeout,    // 503: the listener did not reply within HELLO_HANDLER_TIMEOUT_MS
  no_listener,        // 503: no listener serves the port any more
  count_
};

// TLS handshakes, as `hello_service_tls_handshakes_total{result}` says.
enum class tls_handshake : std::uint8_t {
  full,     // a new session
  resumed,  // a session ticket or the port's session cache
  failed,   // an alert, or a client that left (at its deadline: a header timeout; plain HTTP: an
            // engine answer)
  count_
};

// The methods requests are counted by; `none` when the engine refused a request before its
// method was read.
enum class request_method : std::uint8_t {
  get, head, post, put, delete_, options, patch, connect, trace, other, none, count_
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

// The accept thread's counters. Written by that thread alone.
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
  // A new block, for a worker (or an accept thread) that is starting; valid as long as this.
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
