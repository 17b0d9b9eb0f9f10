#include "network_namespace.h"

#include "child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* namespaces_folder = "/run/netns";

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

}  // namespace

std::string run_command(const std::vector<std::string>& words) {
  child_process command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  const auto status = command.wait_for_exit(std::chrono::seconds(10));
  if (!status) throw std::runtime_error("'" + joined(words) + "' did not end within 10 s");
  if (!status->exited || status->code != 0) {
    throw std::runtime_error("'" + joined(words) + "' failed: " + command.standard_error());
  }
  return command.standard_output();
}

network_namespace::network_namespace(std::string name) : name_(std::move(name)) {
  run_command({ip_program, "netns", "add", name_});
  try {
    run({ip_program, "link", "set", "lo", "up"});
  } catch (...) {
    run_command({ip_program, "netns", "delete", name_});
    throw;
  }
}

network_namespace::~network_namespace() {
  try {
    run_command({ip_program, "netns", "delete", name_});
  } catch (const std::runtime_error&) {
    // Nothing more can be done here; the next test run removes what is left.
  }
}

std::vector<std::string> network_namespace::command_prefix() const {
  return {ip_program, "netns", "exec", name_};
}

void network_namespace::run(const std::vector<std::string>& words) const {
  std::vector<std::string> command = command_prefix();
  command.insert(command.end(), words.begin(), words.end());
  run_command(command);
}

inside_namespace::inside_namespace(const std::string& name)
    : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const std::string path = std::string(namespaces_folder) + "/" + name;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  const int error = errno;
  if (target >= 0) ::close(target);
  if (!entered) {
    if (original_ >= 0) ::close(original_);
    throw std::runtime_error("cannot enter the network namespace " + name + ": " +
                             std::strerror(error));
  }
}

inside_namespace::~inside_namespace() {
  ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

void remove_namespaces_of_ended_processes(const std::string& prefix) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(namespaces_folder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (rest.empty() || digits == 0) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, digits)));
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    try {
      // The hosts and the balancer it ran would keep the namespace alive.
      std::istringstream processes(run_command({ip_program, "netns", "pids", name}));
      for (pid_t process = 0; processes >> process;) ::kill(process, SIGKILL);
      run_command({ip_program, "netns", "delete", name});
    } catch (const std::runtime_error&) {
      // Left for the next run.
    }
  }
}

}  // namespace test_support
