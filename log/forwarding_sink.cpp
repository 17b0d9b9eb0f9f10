#include "forwarding_sink.h"

#include <exception>
#include <utility>

namespace actors::log {

forwarding_sink::forwarding_sink(destination first) : destination_(std::move(first)) {}

void forwarding_sink::uncount_post() {
  failed_.fetch_add(1, std::memory_order_relaxed);
  posted_.fetch_sub(1, std::memory_order_acq_rel);
  std::lock_guard lock(mutex_);
  progress_.notify_all();
}

void forwarding_sink::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mutex_);
  // A destination that refuses a line (a full disk, a closed pipe) costs that line only: the
  // writer must go on, and a waiting `flush` must still see the line as handled.
  try {
    destination_->log(msg);
  } catch (const std::exception&) {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  ++handled_;
  if (caught_up()) {
    flush_destination();
    progress_.notify_all();
  } else if (waiters_ > 0) {
    progress_.notify_all();
  }
}

void forwarding_sink::flush() {
  std::lock_guard lock(mutex_);
  flush_destination();
}

void forwarding_sink::wait_until_written() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = posted_.load(std::memory_order_acquire);
  ++waiters_;
  progress_.wait(lock, [&] { return handled_ >= target || caught_up(); });
  --waiters_;
  flush_destination();
}

forwarding_sink::destination forwarding_sink::replace_destination(destination next) {
  std::lock_guard lock(mutex_);
  flush_destination();
  return std::exchange(destination_, std::move(next));
}

void forwarding_sink::flush_destination() {
  try {
    destination_->flush();
  } catch (const std::exception&) {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace actors::log
