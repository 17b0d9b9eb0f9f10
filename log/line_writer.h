// The log's queue and its writer thread.
//
// A post pushes its finished line onto a lock-free list: no lock and, while the writer is awake,
// no system call, so request threads that post at once do not wait for each other (a mutex here
// cost a server with 8 pool threads on 2 cores a tenth of its throughput). One writer thread takes
// the whole list at a time and hands it to the destination. Once woken, the writer lets lines
// gather for up to `linger` (less when a flush asks for them or the batch grows large) before it
// writes, so a server that logs every request pays for a wake-up and a write a few hundred times
// a second, not once per request.
//
// Whatever the destination does, no caller waits on it for long. When `capacity` bytes are
// waiting, posts wait for the writer while it makes progress; once the destination has taken
// nothing for `stall` (a pipe nobody reads), posts drop their lines at once instead, and the lines
// are counted. A write that fails (a full disk) loses what of its batch it did not write, and
// each line that did not reach the destination whole is counted once (the one it cut short too);
// when lines flow again, the writer writes one line that gives the count. `flush` and the destructor stop
// waiting once a stalled destination has taken nothing for `give_up`.
//
// All members are thread-safe.
#pragma once

#include "destinations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace actors::log {

class line_writer {
 public:
  struct bounds {
    std::size_t capacity;              // bytes queued before posts wait
    std::chrono::microseconds linger;  // how long lines may gather before a write
    std::chrono::milliseconds stall;   // taking nothing this long makes a destination stalled
    std::chrono::milliseconds give_up; // how long flush and stop wait for a stalled destination
  };
  // `notice(count)` makes the line that reports `count` lost lines (ending in '\n').
  line_writer(std::unique_ptr<destination> first, bounds limits,
              std::function<std::string(std::uint64_t)> notice);
  // Writes every line still queued (giving up on a stalled destination), then stops the thread.
  ~line_writer();
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  // Queues one whole line (ending in '\n'), or drops it when the queue is full and the
  // destination stalled (see above).
  void append(std::string line);

  // Returns once every line queued before the call has been handed to the destination, or once
  // the destination stalled and `give_up` passed.
  void flush();

  // Writes the lines queued so far to the current destination, then makes `next` the
  // destination; returns the one before.
  std::shared_ptr<destination> replace_destination(std::shared_ptr<destination> next);

  // Lines that a destination refused (a failed write).
  std::uint64_t failed_lines() const { return failed_lines_.load(); }
  // Lines dropped unqueued while the destination was stalled.
  std::uint64_t dropped_lines() const { return dropped_lines_.load(); }

 private:
  struct node;
  using clock = std::chrono::steady_clock;
  void run();
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  bool wait_for_room();
  std::size_t deliver(destination& target, std::string_view bytes);
  void count_lost(std::string_view batch, std::size_t written, bool ends_a_cut_line);
  bool give_up_on(clock::duration waited) const;
  void set_stalled(bool stalled);
  void report_failure(const destination& target, int error);
  void report_losses(destination& target);
  static std::string join_oldest_first(std::unique_ptr<node> newest);

  const bounds bounds_;
  const std::function<std::string(std::uint64_t)> notice_;

  // The posts' side: a stack of lines, newest first, that the writer takes whole.
  std::atomic<node*> newest_{nullptr};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> writer_asleep_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> replacements_{0};

  // The writer's side, and the rare waits of both sides.
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  // Batches are numbered in the order the writer takes them from the list, which it does while
  // holding mutex_; a flush waits for the batch that takes what was queued when it began.
  std::uint64_t batches_taken_ = 0;    // guarded by mutex_
  std::uint64_t batches_written_ = 0;  // guarded by mutex_
  int flush_requests_ = 0;             // guarded by mutex_
  std::shared_ptr<destination> destination_;  // guarded by mutex_

  // The writer thread's own.
  bool at_line_start_ = true;   // false after a write that failed within a line
  bool failing_ = false;        // a write failed and none has succeeded since
  std::uint64_t reported_losses_ = 0;

  std::atomic<std::uint64_t> failed_lines_{0};
  std::atomic<std::uint64_t> dropped_lines_{0};
  std::thread thread_;
};

}  // namespace actors::log
