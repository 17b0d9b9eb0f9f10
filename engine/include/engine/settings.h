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
  std::size_t max_connections;               // HELLO_MAX_CONNECTIONS, capped below the fd limit
};

// The defaults, with `threads` the number of CPUs this process may run on and the connection
// limit no higher than the open-file limit allows (see `descriptor_reserve`).
settings default_settings();

// The defaults, overridden by the variables that are set. Throws std::invalid_argument, naming
// the variable and what it takes, when a value is not a whole number in its range.
settings settings_from_environment();

// Descriptors kept out of the connection limit, for the listening sockets, the log, the module's
// own files and the spare descriptor that lets the engine shed a client when the process is out.
constexpr std::size_t descriptor_reserve = 64;

}  // namespace engine
