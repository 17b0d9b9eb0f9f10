#include "actors/log.h"

#include "destinations.h"
#include "line_format.h"
#include "line_writer.h"

#include <atomic>
#include <chrono>

namespace actors::log {
namespace {

// Bytes that may wait for the writer before posts wait too: some 50,000 request lines.
constexpr std::size_t queue_capacity = 4 * 1024 * 1024;
// How long lines may gather before the writer writes them.
constexpr std::chrono::microseconds linger = std::chrono::milliseconds(1);

// Constructed when this library is loaded, before any module that posts, so that it is destroyed
// after them: a module's listener may still be answering requests while the process exits.
line_writer writer(descriptor_destination::standard_error(), queue_capacity, linger);

// Journal lines while the destination is standard error and that is the journal.
std::atomic<line_style> style{standard_error_is_the_journal() ? line_style::journal
                                                              : line_style::timestamped};

}  // namespace

void post(log_level level, const std::wstring& text) {
  const auto now = std::chrono::system_clock::now();
  std::string line;
  line.reserve(text.size() + 48);
  append_line(line, now, level, text, style.load(std::memory_order_relaxed));
  writer.append(std::move(line));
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
