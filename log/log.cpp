#include "actors/log.h"

#include "forwarding_sink.h"
#include "log_text.h"
#include "memory_sink.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace actors::log {
namespace {

// Lines that may wait for the writer before `post` blocks; about 2.5 MiB of preallocated slots.
constexpr std::size_t queue_capacity = 8192;

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %v",
                                                     spdlog::pattern_time_type::utc);
}

forwarding_sink::destination with_line_format(forwarding_sink::destination sink) {
  sink->set_formatter(make_line_formatter());
  return sink;
}

// A host may wait for SIGTERM and the like with sigwait, which works only while every other
// thread blocks them; the writer thread starts before the host's main can block them for it.
void block_signals_in_this_thread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

spdlog::level::level_enum to_spdlog_level(log_level level) {
  switch (level) {
    case log_level::info: return spdlog::level::info;
    case log_level::warning: return spdlog::level::warn;
    case log_level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

class facility {
 public:
  facility()
      : pool_(std::make_shared<spdlog::details::thread_pool>(queue_capacity, 1,
                                                             block_signals_in_this_thread)),
        sink_(std::make_shared<forwarding_sink>(
            with_line_format(std::make_shared<spdlog::sinks::stderr_sink_st>()))),
        logger_(std::make_shared<spdlog::async_logger>("actors", sink_, pool_,
                                                       spdlog::async_overflow_policy::block)) {
    logger_->set_level(spdlog::level::trace);
    // spdlog reports a line it could not queue here, on the posting thread.
    logger_->set_error_handler([sink = sink_](const std::string&) { sink->uncount_post(); });
  }

  // Members are destroyed in reverse order: the pool last, and its destructor writes every line
  // still queued before it stops the writer thread.
  ~facility() = default;

  void post(log_level level, const std::wstring& text) {
    const std::string line = to_log_text(text);
    sink_->count_post();
    logger_->log(to_spdlog_level(level), spdlog::string_view_t(line));
  }

  void flush() { sink_->wait_until_written(); }

  forwarding_sink::destination replace_destination(forwarding_sink::destination next) {
    flush();
    return sink_->replace_destination(with_line_format(std::move(next)));
  }

  std::uint64_t failed_writes() const { return sink_->failed_writes(); }

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<forwarding_sink> sink_;
  std::shared_ptr<spdlog::async_logger> logger_;
};

// Constructed when this library is loaded, before any module that posts, so that it is destroyed
// after them: a module's listener may still be answering requests while the process exits.
facility the_facility;

}  // namespace

void post(log_level level, const std::wstring& text) { the_facility.post(level, text); }

void write_to_stderr() {
  the_facility.replace_destination(std::make_shared<spdlog::sinks::stderr_sink_st>());
}

void write_to_file(const std::string& path) {
  // spdlog would create missing folders on the way to the file; a mistyped path should fail
  // instead, with the system's reason.
  if (std::FILE* probe = std::fopen(path.c_str(), "a")) {
    std::fclose(probe);
  } else {
    throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    file = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, /*truncate=*/false);
  } catch (const spdlog::spdlog_ex& error) {
    throw std::runtime_error(error.what());
  }
  the_facility.replace_destination(std::move(file));
}

void flush() { the_facility.flush(); }

std::uint64_t failed_writes() { return the_facility.failed_writes(); }

struct capture::state {
  std::shared_ptr<memory_sink> memory = std::make_shared<memory_sink>();
  forwarding_sink::destination previous;
};

capture::capture() : state_(std::make_unique<state>()) {
  state_->previous = the_facility.replace_destination(state_->memory);
}

capture::~capture() { the_facility.replace_destination(std::move(state_->previous)); }

std::vector<std::string> capture::lines() const {
  the_facility.flush();
  return state_->memory->lines();
}

}  // namespace actors::log
