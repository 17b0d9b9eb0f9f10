// The log's queue and its writer thread.
//
// A post pushes its finished line onto a lock-free list: no lock and, while the writer is awake,
// no system call, so request threads that post at once do not wait for each other (a mutex here
// cost a server with 8 pool threads on 2 cores a tenth of its throughput). One writer thread takes
// the whole list at a time and hands it to the destination in one write. Once woken, the writer
// lets lines gather for up to `linger` (less when a flush asks for them or the batch grows large)
// before it writes, so a server that logs every request pays for a wake-up and a write a few
// hundred times a second, not once per request. When `capacity` bytes are waiting, posts wait for
// the writer: no line is dropped while the destination takes them.
//
// All members are thread-safe.
#pragma once

#include "destinations.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace actors::log {

class line_writer {
 public:
  line_writer(std::unique_ptr<destination> first, std::size_t capacity,
              std::chrono::microseconds linger);
  // Writes every line still queued, then stops the writer thread.
  ~line_writer();
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  // Queues one whole line (ending in '\n'); waits only while `capacity` bytes are waiting.
  void append(std::string line);

  // Returns once every line queued before the call has been handed to the destination.
  void flush();

  // Writes the lines queued so far to the current destination, then makes `next` the
  // destination; returns the one before.
  std::shared_ptr<destination> replace_destination(std::shared_ptr<destination> next);

  // Lines that a destination refused.
  std::uint64_t failed_lines() const { return failed_lines_.load(); }

 private:
  struct node;
  void run();
  void wait_for_work(std::unique_lock<std::mutex>& lock);
  static std::string join_oldest_first(std::unique_ptr<node> newest, std::uint64_t& lines);

  const std::size_t capacity_;
  const std::chrono::microseconds linger_;

  // The posts' side: a stack of lines, newest first, that the writer takes whole.
  std::atomic<node*> newest_{nullptr};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> writer_asleep_{false};

  // The writer's side, and the rare waits of both sides.
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  // Batches are numbered in the order the writer takes them from the list, which it does while
  // holding mutex_; a flush waits for the batch that takes what was queued when it began.
  std::uint64_t batches_taken_ = 0;    // guarded by mutex_
  std::uint64_t batches_written_ = 0;  // guarded by mutex_
  int flush_requests_ = 0;             // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::shared_ptr<destination> destination_;  // guarded by mutex_
  std::atomic<std::uint64_t> failed_lines_{0};
  std::thread thread_;
};

}  // namespace actors::log
