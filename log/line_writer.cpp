#include "line_writer.h"

#include <signal.h>

#include <utility>

namespace actors::log {

struct line_writer::node {
  std::string line;
  node* older = nullptr;
};

namespace {

// A host may wait for SIGTERM and the like with sigwait, which works only while every other
// thread blocks them; this thread may start before the host's main blocks them for it. Blocking
// SIGPIPE too makes a closed log pipe a failed write instead of the end of the process.
void block_signals_in_this_thread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

line_writer::line_writer(std::unique_ptr<destination> first, std::size_t capacity,
                         std::chrono::microseconds linger)
    : capacity_(capacity), linger_(linger), destination_(std::move(first)) {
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

void line_writer::append(std::string line) {
  const std::size_t size = line.size();
  if (queued_bytes_.load(std::memory_order_relaxed) >= capacity_) {
    std::unique_lock lock(mutex_);
    progress_.wait(lock, [&] { return queued_bytes_.load() < capacity_; });
  }
  // The list owns its nodes from here until the writer takes them back.
  node* fresh = std::make_unique<node>(node{std::move(line), nullptr}).release();
  fresh->older = newest_.load(std::memory_order_relaxed);
  while (!newest_.compare_exchange_weak(fresh->older, fresh)) {
  }
  queued_bytes_.fetch_add(size);
  // Sequentially consistent with the writer's "asleep, then look at the list": either it sees
  // this line, or this post sees it asleep and wakes it.
  if (writer_asleep_.load()) {
    std::lock_guard lock(mutex_);
    work_ready_.notify_one();
  }
}

void line_writer::flush() {
  std::unique_lock lock(mutex_);
  // Every line queued before this call is in the list now, or in a batch already taken.
  const std::uint64_t wanted = batches_taken_ + (newest_.load() != nullptr ? 1 : 0);
  if (batches_written_ >= wanted) return;
  ++flush_requests_;
  work_ready_.notify_one();
  progress_.wait(lock, [&] { return batches_written_ >= wanted; });
  --flush_requests_;
}

std::shared_ptr<destination> line_writer::replace_destination(std::shared_ptr<destination> next) {
  flush();
  std::lock_guard lock(mutex_);
  return std::exchange(destination_, std::move(next));
}

void line_writer::wait_for_work(std::unique_lock<std::mutex>& lock) {
  writer_asleep_.store(true);
  work_ready_.wait(lock, [&] { return newest_.load() != nullptr || stopping_; });
  writer_asleep_.store(false);
  work_ready_.wait_for(lock, linger_, [&] {
    return stopping_ || flush_requests_ > 0 || queued_bytes_.load() >= capacity_ / 4;
  });
}

std::string line_writer::join_oldest_first(std::unique_ptr<node> newest, std::uint64_t& lines) {
  // The stack holds the newest line first; relinking it puts the oldest first.
  std::unique_ptr<node> oldest;
  while (newest) {
    std::unique_ptr<node> older(newest->older);
    newest->older = oldest.release();
    oldest = std::move(newest);
    newest = std::move(older);
  }
  std::string batch;
  lines = 0;
  for (std::unique_ptr<node> at = std::move(oldest); at; at.reset(std::exchange(at->older, nullptr))) {
    batch += at->line;
    ++lines;
  }
  return batch;
}

void line_writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wait_for_work(lock);
    std::unique_ptr<node> taken(newest_.exchange(nullptr));
    if (!taken) {
      if (stopping_) return;  // everything written
      continue;
    }
    ++batches_taken_;
    const std::shared_ptr<destination> target = destination_;
    lock.unlock();

    std::uint64_t lines = 0;
    const std::string batch = join_oldest_first(std::move(taken), lines);
    queued_bytes_.fetch_sub(batch.size());
    if (!target->write(batch)) failed_lines_.fetch_add(lines);

    lock.lock();
    ++batches_written_;
    progress_.notify_all();
  }
}

}  // namespace actors::log
