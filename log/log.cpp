#include "actors/log.h"

#include "destinations.h"
#include "line_format.h"
#include "line_writer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace actors::log {
namespace {

// Bytes that may wait for the writer before posts wait too: some 50,000 request lines. Each
// posting thread hands its lines over 4 KiB at a time, and none waits more than 20 ms for the
// writer to take it. A destination that takes nothing for 200 ms is stalled: posts then drop their
// lines rather than hold up requests; flush and exit wait for it half a second more at most.
constexpr line_writer::bounds writer_bounds{4 * 1024 * 1024, 4 * 1024,
                                            std::chrono::milliseconds(20),
                                            std::chrono::milliseconds(200),
                                            std::chrono::milliseconds(500)};

// A post formats its line in a string of its thread's own, kept for the thread's next post unless
// a long line grew it.
constexpr std::size_t line_buffer_kept = 64 * 1024;

// Journal lines while the destination is standard error and that is the journal.
std::atomic<line_style> style{standard_error_is_the_journal() ? line_style::journal
                                                              : line_style::timestamped};

std::string loss_notice(std::uint64_t count) {
  std::string line;
  append_line(line, std::chrono::system_clock::now(), log_level::warning,
              L"log: " + std::to_wstring(count) +
                  (count == 1 ? L" line was" : L" lines were") +
                  L" lost while the destination did not take them",
              style.load());
  return line;
}

// Constructed when this library is loaded, before any module that posts, so that it is destroyed
// after them: a module's listener may still be answering requests while the process exits.
line_writer writer(descriptor_destination::standard_error(), writer_bounds, loss_notice);

}  // namespace

void post(log_level level, const std::wstring& text) {
  const auto now = std::chrono::system_clock::now();
  std::string& line = writer.line_of_this_thread();
  line.clear();
  append_line(line, now, level, text, style.load(std::memory_order_relaxed));
  writer.append(line);
  if (line.capacity() > line_buffer_kept) std::string().swap(line);
}

void write_to_stderr() {
  writer.replace_destination(descriptor_destination::standard_error());
  style = standard_error_is_the_journal() ? line_style::journal : line_style::timestamped;
}

void write_to_file(const std::string& path) {
  writer.replace_destination(descriptor_destination::open_file(path));
  style = line_style::timestamped;
}

void flush() { writer.flush(); }

std::uint64_t failed_writes() { return writer.failed_lines(); }

std::uint64_t lost_lines() { return writer.failed_lines() + writer.dropped_lines(); }

struct capture::state {
  std::shared_ptr<memory_destination> memory = std::make_shared<memory_destination>();
  std::shared_ptr<destination> previous;
  line_style previous_style = line_style::timestamped;
};

capture::capture() : state_(std::make_unique<state>()) {
  state_->previous = writer.replace_destination(state_->memory);
  state_->previous_style = style.exchange(line_style::timestamped);
}

capture::~capture() {
  writer.replace_destination(std::move(state_->previous));
  style = state_->previous_style;
}

std::vector<std::string> capture::lines() const {
  writer.flush();
  return state_->memory->lines();
}

}  // namespace actors::log
