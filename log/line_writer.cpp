#include "line_writer.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace actors::log {

struct line_writer::node {
  std::string line;
  node* older = nullptr;
};

namespace {

// How long one wait for a stalled destination lasts before the writer looks again at whether it
// should give up (a stop, a new destination).
constexpr std::chrono::milliseconds room_poll(50);

// A host may wait for SIGTERM and the like with sigwait, which works only while every other
// thread blocks them; this thread may start before the host's main blocks them for it. Blocking
// SIGPIPE too makes a closed log pipe a failed write instead of the end of the process.
void block_signals_in_this_thread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

line_writer::line_writer(std::unique_ptr<destination> first, bounds limits,
                         std::function<std::string(std::uint64_t)> notice)
    : bounds_(limits), notice_(std::move(notice)), destination_(std::move(first)) {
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
  if (queued_bytes_.load(std::memory_order_relaxed) >= bounds_.capacity && !wait_for_room()) {
    dropped_lines_.fetch_add(1);
    return;
  }
  // Counted before the line is published, so that the writer, which subtracts what it takes,
  // never takes the count below zero.
  queued_bytes_.fetch_add(size);
  // The list owns its nodes from here until the writer takes them back.
  node* fresh = std::make_unique<node>(node{std::move(line), nullptr}).release();
  fresh->older = newest_.load(std::memory_order_relaxed);
  while (!newest_.compare_exchange_weak(fresh->older, fresh)) {
  }
  // Sequentially consistent with the writer's "asleep, then look at the list": either it sees
  // this line, or this post sees it asleep and wakes it.
  if (writer_asleep_.load()) {
    std::lock_guard lock(mutex_);
    work_ready_.notify_one();
  }
}

// Waits while the writer makes progress; false when the destination is stalled, or took nothing
// for the whole bound.
bool line_writer::wait_for_room() {
  if (stalled_.load()) return false;
  std::unique_lock lock(mutex_);
  const auto room = [&] { return queued_bytes_.load() < bounds_.capacity; };
  progress_.wait_for(lock, bounds_.stall + bounds_.give_up,
                     [&] { return room() || stalled_.load(); });
  return room() && !stalled_.load();
}

void line_writer::flush() {
  std::unique_lock lock(mutex_);
  // Every line queued before this call is in the list now, or in a batch already taken.
  const std::uint64_t wanted = batches_taken_ + (newest_.load() != nullptr ? 1 : 0);
  if (batches_written_ >= wanted) return;
  ++flush_requests_;
  work_ready_.notify_one();
  const auto written = [&] { return batches_written_ >= wanted; };
  while (!progress_.wait_for(lock, bounds_.give_up, written) && !stalled_.load()) {
  }
  --flush_requests_;
}

std::shared_ptr<destination> line_writer::replace_destination(std::shared_ptr<destination> next) {
  flush();
  std::lock_guard lock(mutex_);
  ++replacements_;  // a delivery still stuck on the old destination gives up
  return std::exchange(destination_, std::move(next));
}

void line_writer::wait_for_work(std::unique_lock<std::mutex>& lock) {
  writer_asleep_.store(true);
  work_ready_.wait(lock, [&] { return newest_.load() != nullptr || stopping_; });
  writer_asleep_.store(false);
  work_ready_.wait_for(lock, bounds_.linger, [&] {
    return stopping_ || flush_requests_ > 0 || queued_bytes_.load() >= bounds_.capacity / 4;
  });
}

std::string line_writer::join_oldest_first(std::unique_ptr<node> newest) {
  // The stack holds the newest line first; relinking it puts the oldest first.
  std::unique_ptr<node> oldest;
  while (newest) {
    std::unique_ptr<node> older(newest->older);
    newest->older = oldest.release();
    oldest = std::move(newest);
    newest = std::move(older);
  }
  std::string batch;
  for (std::unique_ptr<node> at = std::move(oldest); at; at.reset(std::exchange(at->older, nullptr))) {
    batch += at->line;
  }
  return batch;
}

void line_writer::set_stalled(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  progress_.notify_all();
}

// At a stop, a destination already known to be stalled is not waited for again batch by batch.
bool line_writer::give_up_on(clock::duration waited) const {
  return stopping_.load() && (stalled_.load() || waited >= bounds_.give_up);
}

// Writes `bytes` whole, or stops early: after a failed write, or when a stalled destination must
// be given up (a stop, or another destination took its place). Returns how many were written.
std::size_t line_writer::deliver(destination& target, std::string_view bytes) {
  const std::uint64_t generation = replacements_.load();
  auto last_progress = clock::now();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const destination::outcome result = target.write_some(bytes.substr(written));
    if (result.taken > 0) {
      written += result.taken;
      at_line_start_ = bytes[written - 1] == '\n';
      last_progress = clock::now();
      if (stalled_.load()) set_stalled(false);
      continue;
    }
    if (result.error != EAGAIN) {
      report_failure(target, result.error != 0 ? result.error : EIO);
      break;
    }
    const auto waited = clock::now() - last_progress;
    if (waited >= bounds_.stall && !stalled_.load()) set_stalled(true);
    if (give_up_on(waited) || replacements_.load() != generation) break;
    target.wait_for_room(room_poll);
  }
  if (written == bytes.size()) failing_ = false;
  return written;
}

// Each line of `batch` that did not reach the destination whole counts once: those not begun,
// and the one a write cut short. A batch that starts by ending a line cut short before (see
// `run`) has that line end in it, which is no line of its own.
void line_writer::count_lost(std::string_view batch, std::size_t written, bool ends_a_cut_line) {
  const std::string_view unwritten = batch.substr(written);
  auto lost = static_cast<std::uint64_t>(std::count(unwritten.begin(), unwritten.end(), '\n'));
  if (ends_a_cut_line && written == 0) --lost;
  failed_lines_.fetch_add(lost);
}

// Once per failure: a file that cannot take lines says so on standard error, the one place an
// administrator will still look.
void line_writer::report_failure(const destination& target, int error) {
  if (failing_) return;
  failing_ = true;
  const std::string name = target.name();
  if (name == "standard error" || name == "memory") return;
  const std::string message = "actors log: cannot write to " + name + ": " + std::strerror(error) +
                              "; log lines are lost until it takes them again\n";
  descriptor_destination::standard_error()->write_some(message);
}

// The notice is no posted line: when it does not get through, it is not counted as lost, and its
// count is told in the next one.
void line_writer::report_losses(destination& target) {
  const std::uint64_t lost = failed_lines_.load() + dropped_lines_.load();
  if (lost == reported_losses_) return;
  const std::string notice = notice_(lost - reported_losses_);
  if (deliver(target, notice) == notice.size()) reported_losses_ = lost;
}

void line_writer::run() {
  const destination* last_target = nullptr;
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

    if (target.get() != last_target) {
      last_target = target.get();
      at_line_start_ = true;
      failing_ = false;
    }
    std::string batch = join_oldest_first(std::move(taken));
    queued_bytes_.fetch_sub(batch.size());
    // A line that a failed write cut short is ended, so that it does not run into the next one.
    const bool ends_a_cut_line = !at_line_start_;
    if (ends_a_cut_line) batch.insert(0, 1, '\n');
    const std::size_t written = deliver(*target, batch);
    if (written == batch.size()) {
      report_losses(*target);
    } else {
      count_lost(batch, written, ends_a_cut_line);
    }

    lock.lock();
    ++batches_written_;
    progress_.notify_all();
  }
}

}  // namespace actors::log
