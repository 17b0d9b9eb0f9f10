// The engine's bounds and thread count, read from the environment when a listener opens, so that
// the module's argument list keeps its one meaning. Every variable is optional; see the README
// for the defaults and why they were chosen.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace engine {

struct settings {
  unsigned threads;                          // HELLO_THREADS: event loops, one thread each
  std::chrono::milliseconds header_timeout;  // HELLO_HEADER_TIMEOUT_MS: request line and headers
  std::chrono::milliseconds body_timeout;    // HELLO_BODY_TIMEOUT_MS: the whole request body
  std::chrono::milliseconds idle_timeout;    // HELLO_IDLE_TIMEOUT_MS: keep-alive wait for a request
  std::chrono::milliseconds handler_timeout; // HELLO_HANDLER_TIMEOUT_MS: the listener's reply
  std::chrono::milliseconds send_timeout;    // HELLO_SEND_TIMEOUT_MS: writing one answer
  std::chrono::milliseconds drain_timeout;   // HELLO_DRAIN_TIMEOUT_MS: grace period when closing
  std::size_t max_header_bytes;              // HELLO_MAX_HEADER_BYTES: request line and headers
  std::size_t max_body_bytes;                // HELLO_MAX_BODY_BYTES
  std::size_t max_body_memory_bytes;         // HELLO_MAX_BODY_MEMORY_BYTES: bodies of all connections
  std::size_t max_connections;               // HELLO_MAX_CONNECTIONS (see `connection_ceiling`)
  std::size_t max_requests_per_connection;   // HELLO_MAX_REQUESTS_PER_CONNECTION
};

// The defaults, with `threads` the number of CPUs this process may run on.
settings default_settings();

// The defaults, overridden by the variables that are set. Throws std::invalid_argument, naming
// the variable and what it takes, when a value is not a whole number in its range.
settings settings_from_environment();

// Descriptors kept free beyond those the process holds when the engine starts (its own threads'
// event loops included): one batch of clients accepted before the workers take them in, and room
// for listening sockets, their spare descriptors, log files and the module's own files.
constexpr std::size_t accept_batch = 256;
constexpr std::size_t descriptor_reserve = accept_batch + 64;

// The most connections the open-file limit leaves room for, when `descriptors_held` are open
// already: the engine caps `max_connections` at this when it starts, so that accepting never runs
// out of descriptors before the connection limit is reached.
std::size_t connection_ceiling(std::size_t descriptors_held);

}  // namespace engine
