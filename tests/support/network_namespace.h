// Network namespaces for tests that need several machines on one: each namespace has its own
// interfaces, addresses, ports and firewall, so hosts, a balancer and faults between them are
// real without touching the machine's own network. Made with iproute2; needs root with
// CAP_NET_ADMIN and CAP_SYS_ADMIN.
//
// A test removes only the namespaces it made. Each one is named with a token drawn at random
// once per test process, and recorded before it is made in a file of its own under
// /run/hello-service-tests/: the process that makes it (its id and start time, which tell it from
// a later process with the same id) and, once made, the namespace's identity (device and inode).
// A namespace that a killed run left behind is removed only through its record, once that
// record's process has ended and the namespace under that name is the one it recorded.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace test_support {

// Runs `words` (an absolute program path first), waits up to 10 s and returns its standard
// output; throws std::runtime_error with the command and its standard error when it fails.
std::string run_command(const std::vector<std::string>& words);

// Why this process cannot make network namespaces and their interfaces ("" when it can): not
// root, or without CAP_NET_ADMIN or CAP_SYS_ADMIN (a container that does not grant them).
std::string why_namespaces_cannot_be_made();

// Whether `error`, from making a namespace or its interfaces, says that the system did not
// permit it ("Operation not permitted"), rather than that something went wrong.
bool is_not_permitted(const std::exception& error);

class network_namespace {
 public:
  // Records and creates a namespace for `role` (at most 3 characters: "b", "h1"), named with
  // this process's token, with its loopback up. Throws std::runtime_error with ip's message (or
  // the record's) when it cannot; nothing is left behind then.
  explicit network_namespace(const std::string& role);
  // Removes the namespace (one that processes still run in ends with the last of them) and its
  // record; a record whose namespace could not be removed stays, for a later run.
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
  std::string record_;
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

// Removes what earlier runs recorded and left behind: for each record whose process has ended,
// the namespace it names when that is still the recorded one (first killing what runs in it:
// that run's hosts and balancer), then the record. Records of running processes, and namespaces
// without a record, are left alone. Returns the names of the namespaces removed.
std::vector<std::string> remove_namespaces_left_by_ended_runs();

}  // namespace test_support
