#include "line_writer.h"

#include <signal.h>

#include <utility>

namespace actors::log {
namespace {

// A host may wait for SIGTERM and the like with sigwait, which works only while every other
// thread blocks them; this thread may start before the host's main blocks them for it.
void block_signals_in_this_thread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

line_writer::line_writer(std::unique_ptr<destination> first, std::size_t capacity)
    : capacity_(capacity), destination_(std::move(first)) {
  thread_ = std::thread([this] {
    block_signals_in_this_thread();
    run();
  });
}

line_writer::~line_writer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  thread_.join();
}

void line_writer::append(std::string_view lines, std::uint64_t line_count) {
  std::unique_lock lock(mutex_);
  progress_.wait(lock, [&] { return queued_.size() < capacity_; });
  const bool was_idle = queued_.empty();
  queued_.append(lines);
  queued_lines_ += line_count;
  appended_lines_ += line_count;
  lock.unlock();
  if (was_idle) work_ready_.notify_one();
}

void line_writer::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = appended_lines_;
  progress_.wait(lock, [&] { return handled_lines_ >= target; });
}

std::shared_ptr<destination> line_writer::replace_destination(std::shared_ptr<destination> next) {
  flush();
  std::lock_guard lock(mutex_);
  return std::exchange(destination_, std::move(next));
}

std::uint64_t line_writer::failed_lines() const {
  std::lock_guard lock(mutex_);
  return failed_lines_;
}

void line_writer::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return !queued_.empty() || stopping_; });
    if (queued_.empty()) return;  // stopping, with everything written
    batch.swap(queued_);
    const std::uint64_t lines = std::exchange(queued_lines_, 0);
    const std::shared_ptr<destination> target = destination_;
    // Room again for posting threads, while this one writes.
    progress_.notify_all();
    lock.unlock();

    const bool written = target->write(batch);
    batch.clear();

    lock.lock();
    handled_lines_ += lines;
    if (!written) failed_lines_ += lines;
    progress_.notify_all();
  }
}

}  // namespace actors::log
