// The settings of the module's HTTP engine, which it reads from the environment when its
// listener opens (HELLO_THREADS, HELLO_IDLE_TIMEOUT_MS and the others: see the README).
#pragma once

#include <optional>
#include <string>

namespace host {

struct engine_setup {
  unsigned threads;      // the engine's event loops
  unsigned metrics_port;  // where GET /metrics is served; 0: not served
};

// Sets HELLO_THREADS to `threads` and HELLO_METRICS_LISTEN to `metrics` when given, then reads
// every engine setting the way the engine will, so that a bad one is reported before the module
// is loaded. Throws std::invalid_argument naming the bad variable. Call it before any thread of
// the host's own starts using the environment.
engine_setup configure_engine(std::optional<unsigned> threads,
                              const std::optional<std::string>& metrics);

}  // namespace host
