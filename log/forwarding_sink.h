// The sink behind the facility's logger: forwards every line to a destination sink that can be
// swapped at run time, and flushes that destination whenever the writer has caught up with the
// posts, so that lines reach a file promptly when traffic pauses yet are batched under load.
//
// `log` and `flush` run on the logger's single background thread; every other member may be called
// from any thread.
#pragma once

#include <spdlog/sinks/sink.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace actors::log {

class forwarding_sink final : public spdlog::sinks::sink {
 public:
  using destination = std::shared_ptr<spdlog::sinks::sink>;

  explicit forwarding_sink(destination first);

  // Bookkeeping of the posting side: every line counted here reaches `log`, unless the logger
  // failed to queue it, which `uncount_post` reports.
  void count_post() { posted_.fetch_add(1, std::memory_order_acq_rel); }
  void uncount_post();

  // Waits until every line counted so far has been handled, then flushes the destination.
  void wait_until_written();

  // Makes `next` the destination of every line handled from now on; returns the one before.
  destination replace_destination(destination next);

  std::uint64_t failed_writes() const { return failed_.load(std::memory_order_relaxed); }

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  // The destinations carry their own formatters.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool caught_up() const { return handled_ >= posted_.load(std::memory_order_acquire); }
  void flush_destination();

  std::mutex mutex_;
  std::condition_variable progress_;
  destination destination_;
  std::uint64_t handled_ = 0;
  int waiters_ = 0;
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace actors::log
