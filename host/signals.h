// The signals that steer the host: SIGINT and SIGTERM stop it, SIGHUP restarts the module,
// SIGUSR1 reopens the log file (after logrotate moved it).
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>

namespace host {

// Blocks the steering signals in the calling thread, and so in every thread it starts afterwards;
// `wait_for` then takes them one at a time. They stay blocked to the end of the process, so that a
// second SIGTERM during the stop cannot cut it short. Ignores SIGPIPE for the whole process, so
// that a closed log pipe or socket shows as a failed write instead of ending the process.
// Construct it in main before any thread is started.
class steering_signals {
 public:
  steering_signals();
  steering_signals(const steering_signals&) = delete;
  steering_signals& operator=(const steering_signals&) = delete;

  // Blocks until a steering signal arrives and returns its number, or returns nothing once
  // `limit` has passed without one.
  std::optional<int> wait_for(std::chrono::milliseconds limit) const;

 private:
  sigset_t set_;
};

}  // namespace host
