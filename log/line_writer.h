// The log's queue and its writer thread.
//
// Posting threads append finished lines to a shared buffer; one writer thread takes the whole
// buffer at a time and hands it to the destination in one write. A post holds the lock only for
// the copy, and the writer is woken once per batch, not once per line, so many posting threads
// do not slow each other down. When the buffer holds `capacity` bytes, posts wait for the writer:
// no line is dropped while the destination takes them.
//
// All members are thread-safe.
#pragma once

#include "destinations.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace actors::log {

class line_writer {
 public:
  line_writer(std::unique_ptr<destination> first, std::size_t capacity);
  // Writes every line still queued, then stops the writer thread.
  ~line_writer();
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  // Queues whole lines; waits while the buffer is full.
  void append(std::string_view lines, std::uint64_t line_count);

  // Returns once every line queued before the call has been handed to the destination.
  void flush();

  // Writes the lines queued so far to the current destination, then makes `next` the
  // destination; returns the one before.
  std::shared_ptr<destination> replace_destination(std::shared_ptr<destination> next);

  // Lines that a destination refused.
  std::uint64_t failed_lines() const;

 private:
  void run();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  std::string queued_;
  std::uint64_t queued_lines_ = 0;
  std::uint64_t appended_lines_ = 0;  // all lines ever appended
  std::uint64_t handled_lines_ = 0;   // all lines ever handed to a destination
  std::uint64_t failed_lines_ = 0;
  bool stopping_ = false;
  std::shared_ptr<destination> destination_;
  std::thread thread_;
};

}  // namespace actors::log
