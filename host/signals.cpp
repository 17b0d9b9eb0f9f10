/*
 * Steering signals are blocked, then collected synchronously with sigtimedwait, so they need no
 * handler.
 */
#include "signals.h"

#include <cerrno>

namespace host {

steering_signals::steering_signals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  sigaddset(&set_, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

std::optional<int> steering_signals::wait_for(std::chrono::milliseconds limit) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  // The part below one second becomes nanoseconds: 1500 ms gives 1 s and 500 * 1'000'000 ns, which
  // keeps tv_nsec under a full second.
  const timespec timeout{static_cast<time_t>(seconds.count()),
                         static_cast<long>((limit - seconds).count() * 1'000'000)};
  for (;;) {
    const int number = sigtimedwait(&set_, nullptr, &timeout);
    if (number > 0) return number;
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace host
