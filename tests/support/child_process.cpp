/*
 * Starts a program with its output going to files, polls for its end, and reads facts about
 * processes from /proc. The constructor spawns the child and throws when it cannot; wait_for_exit
 * reaps it and sets reaped_, which the destructor checks so that a child already reaped is not
 * signalled or waited for again. The /proc readers go through read_file, where a file that cannot
 * be opened gives an empty string, and turn that into zero or nothing.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  // Copies until the stream ends instead of asking for the size first: files under /proc report a
  // size of 0 though they have content.
  content << file.rdbuf();
  return content.str();
}

std::size_t count_in_file(const std::string& path, const std::string& text) {
  const std::string content = read_file(path);
  std::size_t count = 0;
  // The search goes on one character after the last match, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
    ++count;
  }
  return count;
}

long resident_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // rfind with position 0 tests the start of the line only. stol skips the blanks before the
    // number and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command's name, in parentheses, may hold spaces: the fields are counted after it.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  // The first field after the name is number 3: in "7 (my prog) S 1" that is "S".
  for (int number = 3; fields >> field; ++number) {
    if (number == 22) return std::stoull(field);
  }
  return std::nullopt;
}

std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command's name, in parentheses, may hold spaces: the fields are counted after it.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  long long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stoll(field);  // utime, then stime
  }
  // Multiplied before dividing, so that parts of a second are kept: at 100 ticks a second, 25
  // ticks give 250 ms.
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

child_process::child_process(const std::string& program, const std::vector<std::string>& arguments,
                             int error_descriptor, int handed_descriptor)
    : output_path_(temporary_path("stdout")), error_path_(temporary_path("stderr")) {
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must stay alive and unchanged until
  // posix_spawn has returned.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (error_descriptor >= 0) {
    posix_spawn_file_actions_adddup2(&actions, error_descriptor, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (handed_descriptor >= 0) posix_spawn_file_actions_adddup2(&actions, handed_descriptor, 3);
  // The test runner may block signals in its own threads; the child starts with none blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns the error number itself, and takes `program` as a path without searching
  // PATH.
  const int failed = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(),
                                   environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // After a throw here the destructor does not run, so nothing is sent to a pid that was never
  // assigned.
  if (failed != 0) throw std::runtime_error("cannot start " + program);
}

child_process::~child_process() {
  // Until it is reaped, an ended child keeps its pid, so the signal cannot reach another process.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void child_process::send_signal(int number) const { ::kill(pid_, number); }

std::optional<exit_status> child_process::wait_for_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Asked before the deadline is checked, so even a limit of zero looks once. The status can be
    // taken once: after the child is reaped, waitpid fails and a further call runs to its limit
    // and returns nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) return exit_status{true, WEXITSTATUS(status)};
      return exit_status{false, WTERMSIG(status)};
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string child_process::standard_output() const { return read_file(output_path_); }
std::string child_process::standard_error() const { return read_file(error_path_); }

}  // namespace test_support
