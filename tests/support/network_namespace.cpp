/*
 * Makes network namespaces with the ip program, runs commands in them, moves a thread into one for
 * a scope, and removes those that ended runs left behind. Each namespace has a record file: the
 * owner's pid and start time are written before the namespace is made, its device and inode after.
 * The destructor deletes the namespace first and the record last, so a failure in between still
 * leaves a trace. The clean-up reads the records to tell whether the owner still runs and whether
 * the namespace found is the recorded one.
 */
#include "network_namespace.h"

#include "child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace test_support {
namespace {

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* namespaces_folder = "/run/netns";
constexpr const char* records_folder = "/run/hello-service-tests";
constexpr const char* record_prefix = "netns-";

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Drawn once per process: names made from it are this process's alone.
const std::string& process_token() {
  // The initialiser runs once even when several threads call first; if it throws, the next call
  // tries again.
  static const std::string token = [] {
    unsigned char bytes[5] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
      throw std::runtime_error(std::string("cannot draw a random token: ") + std::strerror(errno));
    }
    // Two hex digits for each of the 5 bytes, and the terminating zero.
    char text[11] = {};
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2],
                  bytes[3], bytes[4]);
    return std::string(text);
  }();
  return token;
}

// Tells a namespace from another one made later under the same name, which the name alone cannot
// do.
struct identity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const identity& other) const {
    return device == other.device && inode == other.inode;
  }
};

std::optional<identity> identity_of(const std::string& namespace_name) {
  struct stat status {};
  const std::string path = std::string(namespaces_folder) + "/" + namespace_name;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return identity{static_cast<unsigned long long>(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino)};
}

// The content of a record file, such as "owner 41 9000" and, on a second line, "namespace 4 5000"
// for device 4 and inode 5000.
struct record {
  pid_t owner = 0;
  unsigned long long owner_start = 0;
  std::optional<identity> made;  // absent while the namespace is being made
};

std::optional<record> read_record(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  record read;
  if (!(file >> word >> read.owner >> read.owner_start) || word != "owner") return std::nullopt;
  identity made;
  // A missing or cut-off second line is no error: `made` stays empty, and the clean-up then goes
  // by the name.
  if (file >> word >> made.device >> made.inode && word == "namespace") read.made = made;
  return read;
}

bool has_capability(int capability) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
    // The mask has one bit per capability number: CAP_NET_ADMIN is 12, so a mask of hex 1000
    // shifted by 12 leaves 1.
    return (effective >> capability) & 1;
  }
  return false;
}

}  // namespace

// `words` must not be empty, and its first word is the program's path. On a timeout the throw
// destroys `command`, which kills the child.
std::string run_command(const std::vector<std::string>& words) {
  child_process command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  const auto status = command.wait_for_exit(std::chrono::seconds(10));
  if (!status) throw std::runtime_error("'" + joined(words) + "' did not end within 10 s");
  if (!status->exited || status->code != 0) {
    throw std::runtime_error("'" + joined(words) + "' failed: " + command.standard_error());
  }
  return command.standard_output();
}

std::string why_namespaces_cannot_be_made() {
  if (::geteuid() != 0) return "network namespaces need root";
  // Being root is not enough, since a container's root can run without these capabilities.
  for (const auto& [capability, name] :
       {std::pair{CAP_NET_ADMIN, "CAP_NET_ADMIN"}, std::pair{CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}}) {
    if (!has_capability(capability)) {
      return std::string("this process may not manage the network: it lacks ") + name +
             " (a container that does not grant it)";
    }
  }
  return "";
}

bool is_not_permitted(const std::exception& error) {
  // run_command puts the failed program's standard error into what(), so the refusal can be
  // recognised only by its text.
  return std::string(error.what()).find("Operation not permitted") != std::string::npos;
}

network_namespace::network_namespace(const std::string& role)
    // Not "hc" and digits, which the clean-up of earlier versions took for its own.
    : name_("hn" + process_token() + role),
      record_(std::string(records_folder) + "/" + record_prefix + name_) {
  // Keeps the name to at most 2 + 10 + 3 = 15 characters. Nothing has been written or made yet
  // when this throws.
  if (role.empty() || role.size() > 3) throw std::invalid_argument("a role of 1 to 3 characters");
  std::filesystem::create_directories(records_folder);
  const std::optional<unsigned long long> started = process_start_time(::getpid());
  // Written before the namespace exists, so that a run killed at any point leaves a record of it.
  if (!started || !(std::ofstream(record_) << "owner " << ::getpid() << ' ' << *started << '\n')) {
    throw std::runtime_error("cannot write the namespace record " + record_);
  }
  // If ip fails here, the record is all there is to undo.
  try {
    run_command({ip_program, "netns", "add", name_});
  } catch (...) {
    std::filesystem::remove(record_);
    throw;
  }
  // From here on the namespace exists, and a throwing constructor gets no destructor call, so the
  // handler deletes both namespace and record.
  try {
    const std::optional<identity> made = identity_of(name_);
    // Opened for appending, as truncating would lose the owner line. The temporary stream is
    // closed, and so flushed, at the end of the condition.
    if (!made || !(std::ofstream(record_, std::ios::app)
                   << "namespace " << made->device << ' ' << made->inode << '\n')) {
      throw std::runtime_error("cannot record the namespace " + name_ + " in " + record_);
    }
    run({ip_program, "link", "set", "lo", "up"});
  } catch (...) {
    run_command({ip_program, "netns", "delete", name_});
    std::filesystem::remove(record_);
    throw;
  }
}

network_namespace::~network_namespace() {
  // Catches the removal's errors as well: filesystem_error derives from runtime_error. Nothing of
  // that kind may leave a destructor.
  try {
    run_command({ip_program, "netns", "delete", name_});
    std::filesystem::remove(record_);
  } catch (const std::runtime_error&) {
    // The record stays: a later run removes the namespace once this process has ended.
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

// setns moves the calling thread alone, which is why thread-self is opened and why the object must
// be destroyed on the thread that made it. Sockets opened meanwhile stay in the namespace after
// the thread has left.
inside_namespace::inside_namespace(const std::string& name)
    : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  const std::string path = std::string(namespaces_folder) + "/" + name;
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  // Kept before close() can change errno.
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

std::vector<std::string> remove_namespaces_left_by_ended_runs() {
  std::vector<std::string> removed;
  std::error_code ignored;
  // With an error_code, a folder that does not exist gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(records_folder, ignored)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(record_prefix, 0) != 0) continue;
    const std::string name = file.substr(std::string(record_prefix).size());
    const std::optional<record> found = read_record(entry.path());
    if (!found) continue;  // being written, or not one of these: left alone
    // A start time that is absent or different means the owner has ended: with 41 and 9000
    // recorded, a process 41 started at 12000 is another one that got the same pid.
    if (process_start_time(found->owner) == found->owner_start) continue;  // its run goes on
    const std::optional<identity> there = identity_of(name);
    // Without the namespace's identity the run ended while making it: a namespace of that name
    // (its token was that run's alone) is the one it was making.
    const bool ours = there && (!found->made || *found->made == *there);
    // When the namespace is gone, or its identity is not the recorded one, only the record is
    // removed.
    try {
      if (ours) {
        // The hosts and the balancer that run would keep the namespace alive.
        std::istringstream processes(run_command({ip_program, "netns", "pids", name}));
        for (pid_t process = 0; processes >> process;) ::kill(process, SIGKILL);
        run_command({ip_program, "netns", "delete", name});
        removed.push_back(name);
      }
      // Reached only once the deletion has succeeded, so a namespace that could not be deleted
      // keeps its record.
      std::filesystem::remove(entry.path());
    } catch (const std::runtime_error&) {
      // Left, with its record, for the next run.
    }
  }
  return removed;
}

}  // namespace test_support
