// The log facility: one process-wide stream of timestamped lines, shared by the service host and
// every module it loads.
//
// A line reads "2026-12-21T07:30:00.123456Z info <text>": the UTC time of the post with
// microseconds, the level's name, and the posted text as UTF-8. Control characters in the text
// (U+0000-U+001F, U+007F-U+009F) are written as "\xHH" and invalid code points as U+FFFD, so one
// post always makes exactly one line, whatever the text holds. When the lines go to standard error
// and that is the systemd journal (JOURNAL_STREAM names it), a line reads "<6>info <text>"
// instead: the syslog priority (<6> info, <4> warning, <3> error) that journald reads, and no
// time, which the journal adds.
//
// Posting is asynchronous: `post` formats the line and adds it to a buffer of the calling thread's
// own, under a lock that only the log's one writer thread ever contends for; the thread hands its
// buffer over once 4 KiB gather. The writer takes every thread's lines within 20 ms of their post
// (later only while it is still writing earlier ones), those of a thread that then idles or ends
// too, at `flush`, before a change of destination, and at exit, and writes them in batches. One
// thread's lines are written in the order it posted them; different threads' lines interleave, but
// a line posted after `flush` or a change of destination returned comes after every line posted
// before the call. A full queue (4 MiB handed to the writer) makes `post` wait while the
// destination takes lines. A destination that takes nothing for 200 ms (a pipe nobody reads, a
// stuck journal) is stalled: posts then drop their lines at once rather than hold up their callers.
// A write that fails (a full disk) loses its lines; a line it cut short is ended before the next
// one. Lost lines are counted (`lost_lines`: each line that did not reach the destination whole,
// once), and once lines flow again a warning with the count follows the first ones written
// ("log: 12 lines were lost while the destination did not take them"); a log file that fails also
// says so once on standard error. Lines still waiting at process exit, in any thread's buffer, are
// written before the facility goes away; a stalled destination is waited for half a second at most.
//
// All functions are thread-safe.
#pragma once

// The library exports this interface and nothing else.
#define ACTORS_LOG_API __attribute__((visibility("default")))

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace actors {

// Severity of a line. The service's request lines are `info`, which is level 0.
enum class log_level : int { info = 0, warning = 1, error = 2 };

namespace log {

// Adds one line to the calling thread's buffer. Waits only when it hands the buffer over while the
// queue is full, and never longer than 0.7 s (then drops the line). A destination that fails to take the line does not make this throw (see `lost_lines`);
// only running out of memory does.
ACTORS_LOG_API void post(log_level level, const std::wstring& text);

// Sends the lines posted from now on to standard error, the destination at start; those posted
// before, by any thread, go where they did.
ACTORS_LOG_API void write_to_stderr();

// Appends the lines posted from now on to the file at `path`, creating it when missing; those
// posted before, by any thread, go where they did.
// Throws std::runtime_error, naming the path and the reason, when the file cannot be opened; the
// destination is then unchanged.
ACTORS_LOG_API void write_to_file(const std::string& path);

// Returns once every line posted before the call, by any thread, has been written, or, when the
// destination is stalled, after half a second at most.
ACTORS_LOG_API void flush();

// Counts the lines that a destination refused (a full disk, a closed pipe) since the start.
ACTORS_LOG_API std::uint64_t failed_writes();

// Counts every line lost since the start: refused by a destination, or dropped while it was
// stalled.
ACTORS_LOG_API std::uint64_t lost_lines();

// Whether standard error is the systemd journal's stream (JOURNAL_STREAM names it), where a line
// that starts with a syslog priority ("<3>" error) is logged at that priority.
ACTORS_LOG_API bool standard_error_is_the_journal();

// Keeps the lines in memory, instead of the current destination, while it lives; for tests.
// The destination before it is restored when it is destroyed. Captures do not nest.
class ACTORS_LOG_API capture {
 public:
  capture();
  ~capture();
  capture(const capture&) = delete;
  capture& operator=(const capture&) = delete;

  // Every line posted since the capture began (each thread's in the order posted), without line
  // ends; flushes first.
  std::vector<std::string> lines() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace log
}  // namespace actors
