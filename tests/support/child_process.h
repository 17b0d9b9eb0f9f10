// Child processes for tests: started with their output in files, waited for with a time limit,
// and killed when a test leaves them behind.
#pragma once

// Where the children's output goes; included here for the suites that use both.
#include "temporary_folder.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct exit_status {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // the exit code, or the signal number
};

class child_process {
 public:
  // Runs `program` with `arguments`; its standard output and error go to files of their own, or
  // its standard error to `error_descriptor` when that is given. `handed_descriptor`, when given,
  // becomes the child's descriptor 3 (as systemd hands over a socket).
  child_process(const std::string& program, const std::vector<std::string>& arguments,
                int error_descriptor = -1, int handed_descriptor = -1);
  // Kills and reaps the child when it is still running.
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int number) const;
  // Waits for the child to end; nothing when `limit` passed first.
  std::optional<exit_status> wait_for_exit(std::chrono::milliseconds limit);

  std::string standard_output() const;
  std::string standard_error() const;

 private:
  std::string output_path_;
  std::string error_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The resident memory of a running process, in KiB; 0 when it cannot be read.
long resident_kib(pid_t pid);

// A process's start time since boot, in clock ticks (field 22 of /proc/PID/stat), which tells it
// from a later process with the same id; nothing when no such process runs.
std::optional<unsigned long long> process_start_time(pid_t pid);

// The processor time a running process has used so far, user and system, its threads included
// (in the kernel's ticks, 10 ms here); 0 when it cannot be read.
std::chrono::milliseconds cpu_time(pid_t pid);

// The whole content of the file at `path`, or "" when it cannot be read.
std::string read_file(const std::string& path);

// How often `text` occurs in the file at `path` (0 when it cannot be read).
std::size_t count_in_file(const std::string& path, const std::string& text);


}  // namespace test_support
