// service-host running the module on a free port, logging to a file of its own.
#pragma once

#include "child_process.h"

#include <optional>
#include <string>
#include <vector>

namespace test_support {

class running_host {
 public:
  // Starts the host and waits until the port serves; throws std::runtime_error when it does not
  // within 5 s. `shell_prefix`, when given, is run by /bin/sh before the host (e.g. "ulimit -n
  // 256;"). `host_options` go before the module's path (e.g. "--threads", "4").
  // `port` 0 picks a free one.
  explicit running_host(const std::string& shell_prefix = "",
                        const std::vector<std::string>& host_options = {}, int port = 0);

  int port() const { return port_; }
  const std::string& log_path() const { return log_path_; }
  child_process& process() { return *process_; }

  // The posted texts of the log file's request lines ("Serviced a ...").
  std::vector<std::string> request_lines() const;

  // SIGTERM, then waits up to `limit` for the exit.
  std::optional<exit_status> stop(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  int port_;
  std::string log_path_;
  std::optional<child_process> process_;
};

}  // namespace test_support
