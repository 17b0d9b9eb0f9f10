// The log's queue and its writer thread.
//
// Each posting thread gathers its lines in a buffer of its own, under a lock of its own that only
// the writer ever contends for, so a post writes nothing that another core reads at the time (a
// list head shared by all posting threads, and the lines the writer freed on its own core, cost
// a server at 2 cores a tenth of its CPU per request). Once `batch` bytes gather, the thread hands
// its buffer over whole and takes an empty one the writer has returned. The writer takes every
// thread's buffer `interval` after the first line into an empty one (and again each `interval`
// while lines keep coming), at `flush`, before a change of destination and at the stop, so no
// line waits longer than that in its thread's buffer, a thread that posts once and then idles
// included. A thread that ends leaves its buffer to the writer, which takes it with the next
// round. A thread's lines keep their order; different threads' lines interleave by batch. The
// writer sleeps while no line waits, and is woken by a post only when the timer is to be started
// or `capacity` / 8 bytes wait for it, so a busy server pays for a wake-up and a write a few dozen
// times a second, not once per request.
//
// Whatever the destination does, no caller waits on it for long. When `capacity` bytes are
// handed over and waiting, a post that hands over waits for the writer while it makes progress;
// once the destination has taken nothing for `stall` (a pipe nobody reads), posts drop their
// lines at once instead, and the lines are counted. A write that fails (a full disk) loses what of
// its batch it did not write, and each line that did not reach the destination whole is counted
// once (the one it cut short too); when lines flow again, the writer writes one line that gives
// the count. `flush` and the destructor stop waiting once a stalled destination has taken nothing
// for `give_up`.
//
// A process has one line_writer (the log's): a thread's buffer belongs to the first writer the
// thread posts to. All members are thread-safe.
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
#include <string_view>
#include <thread>
#include <vector>

namespace actors::log {

class line_writer {
 public:
  struct bounds {
    std::size_t capacity;                // bytes handed over before posts wait
    std::size_t batch;                   // bytes a thread gathers before it hands them over
    std::chrono::milliseconds interval;  // longest a line waits in its thread's buffer
    std::chrono::milliseconds stall;     // taking nothing this long makes a destination stalled
    std::chrono::milliseconds give_up;   // how long flush and stop wait for a stalled destination
  };
  // `notice(count)` makes the line that reports `count` lost lines (ending in '\n').
  line_writer(std::unique_ptr<destination> first, bounds limits,
              std::function<std::string(std::uint64_t)> notice);
  // Writes every line still gathered or queued (giving up on a stalled destination), then stops
  // the thread. Lines posted after that are dropped and counted.
  ~line_writer();
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  // The calling thread's own string to format its next line in, kept from one post to the next.
  std::string& line_of_this_thread();

  // Adds one whole line (ending in '\n') to the calling thread's buffer, or drops it when the
  // queue is full and the destination stalled (see above).
  void append(std::string_view line);

  // Returns once every line appended before the call, by any thread, has been handed to the
  // destination, or once the destination stalled and `give_up` passed.
  void flush();

  // Writes the lines appended so far to the current destination, then makes `next` the
  // destination; returns the one before.
  std::shared_ptr<destination> replace_destination(std::shared_ptr<destination> next);

  // Lines that a destination refused (a failed write).
  std::uint64_t failed_lines() const { return failed_lines_.load(); }
  // Lines dropped unqueued while the destination was stalled, or after the writer stopped.
  std::uint64_t dropped_lines() const { return dropped_lines_.load(); }

 private:
  struct thread_buffer;
  using clock = std::chrono::steady_clock;
  using batches = std::vector<std::string>;

  // The posts' side.
  thread_buffer& buffer_of_this_thread();
  thread_buffer& enrol();
  static void end_of_thread(void* held);
  bool room_to_hand_over(std::unique_lock<std::mutex>& lock);
  std::size_t push_batch(std::string& lines);
  void start_timer();
  void wake_writer();
  bool wait_for_room();

  // The writer's side.
  void run();
  bool wait_for_work(std::unique_lock<std::mutex>& lock);
  bool take_every_thread();
  void close_every_thread();
  void take_handed(batches& taken);
  void join_and_recycle(batches& taken, bool ends_a_cut_line);
  void write_batch(destination& target, batches& taken);
  std::size_t deliver(destination& target, std::string_view bytes);
  void count_lost(std::string_view batch, std::size_t written, bool ends_a_cut_line);
  bool give_up_on(clock::duration waited) const;
  void set_stalled(bool stalled);
  void report_failure(const destination& target, int error);
  void report_losses(destination& target);

  // The calling thread's buffer, which the thread holds a reference to until it ends. Trivial,
  // unlike a thread_local with a destructor, whose first use takes the dynamic loader's lock: a
  // thread that first posts while another unloads a module (and joins that thread) would hang.
  static thread_local thread_buffer* this_threads_buffer_;

  const bounds bounds_;
  const std::function<std::string(std::uint64_t)> notice_;

  // Every thread that posted and whose buffer the writer has not yet taken for the last time.
  std::mutex threads_mutex_;
  std::vector<std::shared_ptr<thread_buffer>> threads_;  // guarded by threads_mutex_
  bool closed_ = false;                                  // guarded by threads_mutex_

  // Buffers handed over, oldest first, and emptied ones for posting threads to take.
  std::mutex handed_mutex_;
  batches handed_;  // guarded by handed_mutex_
  batches spares_;  // guarded by handed_mutex_
  std::atomic<std::size_t> queued_bytes_{0};

  std::atomic<bool> writer_asleep_{false};
  std::atomic<bool> timer_started_{false};  // written under mutex_
  std::atomic<bool> stalled_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> replacements_{0};
  std::atomic<std::uint64_t> bytes_taken_{0};  // by the destination, since the start

  // The writer's side, and the rare waits of both sides. The writer takes lines and reads the
  // destination in one hold of mutex_, so that a line appended after a change of destination
  // returned never goes to the one before.
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  clock::time_point tick_at_;           // guarded by mutex_; when the started timer fires
  // Rounds that take every thread's buffer are numbered in the order the writer begins them; a
  // flush asks for one that begins after it was called, and waits until that one is written. (A
  // round for as long as a flush waits would keep the writer running, and holding mutex_, in
  // empty rounds ahead of the flush that waits to take mutex_ back.)
  std::uint64_t rounds_begun_ = 0;      // guarded by mutex_
  std::uint64_t rounds_wanted_ = 0;     // guarded by mutex_
  std::uint64_t rounds_written_ = 0;    // guarded by mutex_
  bool finished_ = false;               // guarded by mutex_
  std::shared_ptr<destination> destination_;  // guarded by mutex_

  // The writer thread's own.
  std::string batch_;           // the lines of one write, reused
  bool at_line_start_ = true;   // false after a write that failed within a line
  bool failing_ = false;        // a write failed and none has succeeded since
  std::uint64_t reported_losses_ = 0;

  std::atomic<std::uint64_t> failed_lines_{0};
  std::atomic<std::uint64_t> dropped_lines_{0};
  std::thread thread_;
};

}  // namespace actors::log
