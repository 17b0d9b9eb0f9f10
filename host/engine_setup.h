// The settings of the module's HTTP engine, which it reads from the environment when its
// listener opens (HELLO_THREADS, HELLO_IDLE_TIMEOUT_MS and the others: see the README).
#pragma once

#include <optional>

namespace host {

// Sets HELLO_THREADS to `threads` when given, then reads every engine setting the way the
// engine will, so that a bad one is reported before the module is loaded. Returns the number of
// engine threads. Throws std::invalid_argument naming the bad variable. Call it before any
// thread of the host's own starts using the environment.
unsigned configure_engine(std::optional<unsigned> threads);

}  // namespace host
