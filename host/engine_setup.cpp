/*
 * Writes the given overrides into the process environment, then reads the settings back from
 * there, so the result also reflects variables that were already set.
 */
#include "engine_setup.h"

#include "engine/net/socket_address.h"
#include "engine/settings.h"

#include <cstdlib>
#include <string>

namespace host {

engine_setup configure_engine(std::optional<unsigned> threads,
                              const std::optional<std::string>& metrics) {
  // The final 1 replaces an inherited value; without an override the inherited one stays.
  if (threads) setenv("HELLO_THREADS", std::to_string(*threads).c_str(), 1);
  if (metrics) setenv("HELLO_METRICS_LISTEN", metrics->c_str(), 1);
  const engine::settings read = engine::settings_from_environment();
  const unsigned metrics_port =
      read.metrics_listen.empty() ? 0 : engine::net::parse_socket_address(read.metrics_listen).port();
  return {read.threads, metrics_port};
}

}  // namespace host
