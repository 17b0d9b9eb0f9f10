// Network namespaces for tests that need several machines on one: each namespace has its own
// interfaces, addresses, ports and firewall, so hosts, a balancer and faults between them are
// real without touching the machine's own network. Made with iproute2; needs root.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// Runs `words` (an absolute program path first), waits up to 10 s and returns its standard
// output; throws std::runtime_error with the command and its standard error when it fails.
std::string run_command(const std::vector<std::string>& words);

class network_namespace {
 public:
  // Creates the namespace `name` (at most 15 characters, as interface names) with its loopback
  // up. Throws std::runtime_error with ip's message when it cannot.
  explicit network_namespace(std::string name);
  // Removes the namespace; one that processes still run in ends with the last of them.
  ~network_namespace();
  network_namespace(const network_namespace&) = delete;
  network_namespace& operator=(const network_namespace&) = delete;

  const std::string& name() const { return name_; }
  // The words that run a program inside the namespace: prepend them to its command.
  std::vector<std::string> command_prefix() const;
  // Runs `words` inside the namespace, as run_command does.
  void run(const std::vector<std::string>& words) const;

 private:
  std::string name_;
};

// While it lives, the calling thread is in the namespace `name`, and so are the threads and
// child processes it starts meanwhile. Throws std::runtime_error when it cannot enter.
class inside_namespace {
 public:
  explicit inside_namespace(const std::string& name);
  ~inside_namespace();
  inside_namespace(const inside_namespace&) = delete;
  inside_namespace& operator=(const inside_namespace&) = delete;

 private:
  int original_;  // the thread's namespace before, to go back to
};

// Namespaces named `prefix` followed by the id of a process that no longer runs (and anything
// after it), left behind by a test that was killed: kills what still runs in them and removes
// them.
void remove_namespaces_of_ended_processes(const std::string& prefix);

}  // namespace test_support
