/*
 * Starts a host process on a chosen port and holds the constructor until that port serves, so a
 * test can then read the request lines from its log and end it with SIGTERM.
 */
#include "running_host.h"

#include "log_lines.h"
#include "network.h"

#include <signal.h>

#include <sstream>
#include <stdexcept>

namespace test_support {

running_host::running_host(const std::string& shell_prefix,
                           const std::vector<std::string>& host_options, int port)
    : port_(port != 0 ? port : pick_free_port()), log_path_(temporary_path("host.log")) {
  std::vector<std::string> command{SERVICE_HOST, "--log-file", log_path_};
  command.insert(command.end(), host_options.begin(), host_options.end());
  for (const std::string& word : {std::string(HELLO_SERVICE_MODULE), std::string("EndPoint1"),
                                  std::to_string(port_)}) {
    command.push_back(word);
  }
  if (shell_prefix.empty()) {
    process_.emplace(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
  } else {
    // With exec the host takes over the shell's process, so the SIGTERM from stop() reaches the
    // host and not a waiting /bin/sh. Single quotes keep each word whole, so no word may contain
    // one.
    std::string script = shell_prefix + " exec";
    for (const std::string& word : command) script += " '" + word + "'";
    process_.emplace("/bin/sh", std::vector<std::string>{"-c", script});
  }
  if (!wait_until_serving(port_)) throw std::runtime_error("the host does not serve");
}

// Reads the log afresh on each call, so a later call can return more lines.
std::vector<std::string> running_host::request_lines() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(log_path_));
  for (std::string line; std::getline(log, line);) {
    const std::string text = posted_text(line);
    // Searching from position 0 matches only at the start of the text.
    if (text.rfind("Serviced a ", 0) == 0) lines.push_back(text);
  }
  return lines;
}

std::optional<exit_status> running_host::stop(std::chrono::milliseconds limit) {
  process_->send_signal(SIGTERM);
  return process_->wait_for_exit(limit);
}

}  // namespace test_support
