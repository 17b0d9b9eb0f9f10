#include "line_writer.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace actors::log {

// One posting thread's lines not yet handed over. The thread appends under `mutex`; the writer
// takes the lines under it at its rounds, so the lock is contended only then. The thread and the
// writer's list of threads each hold a reference, so that the buffer outlives both: a thread may
// end after the writer stopped, and the writer takes the lines of a thread that ended.
struct line_writer::thread_buffer {
  std::mutex mutex;
  std::string lines;                    // guarded by mutex
  const line_writer* writer = nullptr;  // guarded by mutex; null once that writer has stopped
  bool ended = false;                   // guarded by mutex; the thread is gone
  std::string formatting;               // the thread's own
};

thread_local line_writer::thread_buffer* line_writer::this_threads_buffer_ = nullptr;

namespace {

// How long one wait for a stalled destination lasts before the writer looks again at whether it
// should give up (a stop, a new destination).
constexpr std::chrono::milliseconds room_poll(50);

// Emptied buffers kept for posting threads to reuse; a buffer grown by a long line is not kept.
constexpr std::size_t spares_kept = 64;
constexpr std::size_t spare_growth = 2;
// The writer's own buffer for one write is released when a burst made it larger than this.
constexpr std::size_t write_buffer_kept = 1024 * 1024;

using held_buffer = std::shared_ptr<void>;

// The key whose value is a thread's reference to its buffer; its destructor runs when the thread
// ends. Never deleted: a thread may end at any time, the process's exit included.
pthread_key_t thread_end_key(void (*on_thread_end)(void*)) {
  static const pthread_key_t key = [on_thread_end] {
    pthread_key_t created{};
    if (const int error = pthread_key_create(&created, on_thread_end); error != 0) {
      throw std::system_error(error, std::generic_category(), "actors log: pthread_key_create");
    }
    return created;
  }();
  return key;
}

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

line_writer::thread_buffer& line_writer::buffer_of_this_thread() {
  return this_threads_buffer_ != nullptr ? *this_threads_buffer_ : enrol();
}

std::string& line_writer::line_of_this_thread() { return buffer_of_this_thread().formatting; }

line_writer::thread_buffer& line_writer::enrol() {
  auto buffer = std::make_shared<thread_buffer>();
  buffer->lines.reserve(bounds_.batch);
  auto held = std::make_unique<held_buffer>(buffer);
  // Fails only for want of memory.
  if (pthread_setspecific(thread_end_key(end_of_thread), held.get()) != 0) throw std::bad_alloc();
  held.release();  // the key holds it now, until the thread ends
  std::lock_guard lock(threads_mutex_);
  if (!closed_) {
    buffer->writer = this;
    threads_.push_back(buffer);
  }
  this_threads_buffer_ = buffer.get();
  return *buffer;
}

// The thread's lines stay for the writer's next round, which the first of them has already set
// going; the writer forgets the buffer then. A post after this, from another key's destructor,
// enrols the thread anew.
void line_writer::end_of_thread(void* held) {
  const std::unique_ptr<held_buffer> reference(static_cast<held_buffer*>(held));
  auto& buffer = *static_cast<thread_buffer*>(reference->get());
  if (this_threads_buffer_ == &buffer) this_threads_buffer_ = nullptr;
  std::lock_guard lock(buffer.mutex);
  buffer.ended = true;
}

void line_writer::append(std::string_view line) {
  thread_buffer& mine = buffer_of_this_thread();
  std::unique_lock lock(mine.mutex);
  const bool full = !mine.lines.empty() && mine.lines.size() + line.size() > bounds_.batch;
  if (mine.writer != this || (full && !room_to_hand_over(lock))) {
    lock.unlock();
    dropped_lines_.fetch_add(1);
    return;
  }
  const std::size_t queued = full ? push_batch(mine.lines) : 0;
  const bool first = mine.lines.empty();
  mine.lines.append(line);
  lock.unlock();
  // Sequentially consistent with the writer, which stops the timer and then takes the buffers:
  // either its round took this line, or this post sees the timer stopped and starts it.
  if (first && !timer_started_.load()) start_timer();
  // Sequentially consistent with the writer's "asleep, then look at the queue" likewise.
  if (queued >= bounds_.capacity / 8 && writer_asleep_.load()) wake_writer();
}

// Waits, without holding the thread's lock, while the queue is full and the writer makes
// progress; false when the destination is stalled, or took nothing for the whole bound.
bool line_writer::room_to_hand_over(std::unique_lock<std::mutex>& lock) {
  if (queued_bytes_.load(std::memory_order_relaxed) < bounds_.capacity) return true;
  lock.unlock();  // the writer's rounds take this buffer too
  const bool room = wait_for_room();
  lock.lock();
  return room;
}

// Queues `lines` behind every batch handed over before them and leaves `lines` an emptied buffer;
// returns the bytes queued then. Called under the lines' thread's lock, so that one thread's
// batches queue in the order it gathered them.
std::size_t line_writer::push_batch(std::string& lines) {
  std::size_t queued = 0;
  {
    std::lock_guard lock(handed_mutex_);
    if (lines.empty()) return queued_bytes_.load();
    const std::size_t size = lines.size();
    handed_.push_back(std::move(lines));
    queued = queued_bytes_.fetch_add(size) + size;
    lines.clear();
    if (!spares_.empty()) {
      lines = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  if (lines.capacity() < bounds_.batch) lines.reserve(bounds_.batch);
  return queued;
}

void line_writer::start_timer() {
  {
    std::lock_guard lock(mutex_);
    if (timer_started_.load()) return;
    timer_started_ = true;
    tick_at_ = clock::now() + bounds_.interval;
  }
  work_ready_.notify_one();
}

void line_writer::wake_writer() {
  { std::lock_guard lock(mutex_); }  // the writer is in its wait, or sees the queue
  work_ready_.notify_one();
}

// Waits for as long as the destination takes bytes: a busy machine may leave the writer behind
// its posters for longer than one bound, and its lines are not lost for that. A bound without a
// byte taken (a write that blocks rather than stalls) ends the wait as a stall does.
bool line_writer::wait_for_room() {
  std::unique_lock lock(mutex_);
  const auto room = [&] { return queued_bytes_.load() < bounds_.capacity; };
  for (;;) {
    if (stalled_.load()) return false;
    const std::uint64_t taken_before = bytes_taken_.load();
    if (progress_.wait_for(lock, bounds_.stall + bounds_.give_up,
                           [&] { return room() || stalled_.load(); })) {
      return room() && !stalled_.load();
    }
    if (bytes_taken_.load() == taken_before) return false;
  }
}

void line_writer::flush() {
  std::unique_lock lock(mutex_);
  // Every line appended before this call is still in its thread's buffer or queued, or in a
  // round already begun; the round after those takes it.
  const std::uint64_t wanted = rounds_begun_ + 1;
  if (rounds_wanted_ < wanted) {
    rounds_wanted_ = wanted;
    work_ready_.notify_one();
  }
  const auto written = [&] { return rounds_written_ >= wanted || finished_; };
  while (!progress_.wait_for(lock, bounds_.give_up, written) && !stalled_.load()) {
  }
}

std::shared_ptr<destination> line_writer::replace_destination(std::shared_ptr<destination> next) {
  flush();
  std::lock_guard lock(mutex_);
  ++replacements_;  // a delivery still stuck on the old destination gives up
  return std::exchange(destination_, std::move(next));
}

// Sleeps until a round is due (the timer, a flush, the stop) or many handed lines wait; true for
// a round, which takes every thread's lines too.
bool line_writer::wait_for_work(std::unique_lock<std::mutex>& lock) {
  const auto round_due = [&] {
    return stopping_.load() || rounds_begun_ < rounds_wanted_ ||
           (timer_started_.load() && clock::now() >= tick_at_);
  };
  const auto many_handed = [&] { return queued_bytes_.load() >= bounds_.capacity / 8; };
  writer_asleep_.store(true);
  while (!round_due() && !many_handed()) {
    if (timer_started_.load()) {
      work_ready_.wait_until(lock, tick_at_);
    } else {
      work_ready_.wait(lock);
    }
  }
  writer_asleep_.store(false);
  return round_due();
}

// Hands every thread's lines over, in the order the threads first posted, and forgets the
// threads that ended; true when any thread had lines.
bool line_writer::take_every_thread() {
  bool took = false;
  std::lock_guard enrolled(threads_mutex_);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < threads_.size(); ++at) {
    thread_buffer& buffer = *threads_[at];
    std::lock_guard lock(buffer.mutex);
    took = took || !buffer.lines.empty();
    push_batch(buffer.lines);
    // Taken under the same hold that finds the thread ended: it posts nothing after.
    if (buffer.ended) continue;
    if (kept != at) threads_[kept] = std::move(threads_[at]);
    ++kept;
  }
  threads_.resize(kept);
  return took;
}

// At the stop: hands every thread's lines over a last time; later posts drop their lines.
void line_writer::close_every_thread() {
  std::lock_guard enrolled(threads_mutex_);
  closed_ = true;
  for (const std::shared_ptr<thread_buffer>& buffer : threads_) {
    std::lock_guard lock(buffer->mutex);
    push_batch(buffer->lines);
    buffer->writer = nullptr;
  }
  threads_.clear();
}

// Takes every batch handed over, oldest first, into `taken` (empty before).
void line_writer::take_handed(batches& taken) {
  std::lock_guard lock(handed_mutex_);
  taken.swap(handed_);
  std::size_t bytes = 0;
  for (const std::string& lines : taken) bytes += lines.size();
  queued_bytes_.fetch_sub(bytes);
}

// Joins `taken` into one write, after a line end when a failed write cut a line short (so that it
// does not run into the next one), and gives the emptied buffers back to the posting threads.
void line_writer::join_and_recycle(batches& taken, bool ends_a_cut_line) {
  batch_.clear();
  if (ends_a_cut_line) batch_ += '\n';
  for (const std::string& lines : taken) batch_ += lines;
  std::lock_guard lock(handed_mutex_);
  for (std::string& lines : taken) {
    if (spares_.size() >= spares_kept) break;
    if (lines.capacity() > spare_growth * bounds_.batch) continue;
    lines.clear();
    spares_.push_back(std::move(lines));
  }
  taken.clear();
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
      bytes_taken_.fetch_add(result.taken, std::memory_order_relaxed);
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
// `join_and_recycle`) has that line end in it, which is no line of its own.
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

void line_writer::write_batch(destination& target, batches& taken) {
  const bool ends_a_cut_line = !at_line_start_;
  join_and_recycle(taken, ends_a_cut_line);
  const std::size_t written = deliver(target, batch_);
  if (written == batch_.size()) {
    report_losses(target);
  } else {
    count_lost(batch_, written, ends_a_cut_line);
  }
  if (batch_.capacity() > write_buffer_kept) std::string().swap(batch_);
}

void line_writer::run() {
  const destination* last_target = nullptr;
  batches taken;
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool round = wait_for_work(lock);
    std::uint64_t number = 0;
    bool took_from_threads = false;
    if (round) {
      number = ++rounds_begun_;
      timer_started_ = false;
      took_from_threads = take_every_thread();
    }
    take_handed(taken);
    // The stop ends with a round that found nothing: no thread may add lines after it.
    const bool last = stopping_ && round && !took_from_threads && taken.empty();
    if (last) {
      close_every_thread();
      take_handed(taken);
    }
    const std::shared_ptr<destination> target = destination_;
    lock.unlock();

    if (!taken.empty()) {
      if (target.get() != last_target) {
        last_target = target.get();
        at_line_start_ = true;
        failing_ = false;
      }
      write_batch(*target, taken);
    }

    lock.lock();
    if (round) rounds_written_ = number;
    // Lines keep coming while threads had some: the timer runs on, with no post to start it.
    if (took_from_threads && !timer_started_) {
      timer_started_ = true;
      tick_at_ = clock::now() + bounds_.interval;
    }
    if (last) finished_ = true;
    progress_.notify_all();
    if (last) return;
  }
}

}  // namespace actors::log
