/*
 * Polls a log capture every 5 ms until enough lines are there or the limit passes, and takes
 * formatted lines apart at their spaces. Both waits return what they have at the limit, so callers
 * must check the number of lines themselves.
 */
#include "log_lines.h"

#include <algorithm>
#include <thread>

namespace test_support {

std::vector<std::string> wait_for_lines(const actors::log::capture& capture, std::size_t count,
                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> lines = capture.lines();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lines = capture.lines();
  }
  return lines;
}

bool is_engine_warning(const std::string& line) {
  // The marker must begin at the line's first space, right after the timestamp: "T info a warning
  // http: b" does not match.
  return line.find(" warning http: ") != std::string::npos &&
         line.find(" warning http: ") == line.find(' ');
}

std::vector<std::string> wait_for_service_lines(const actors::log::capture& capture,
                                                std::size_t count,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> lines = capture.lines();
    // Filtered on each fresh copy, so that `count` is compared with the service's lines alone.
    lines.erase(std::remove_if(lines.begin(), lines.end(), is_engine_warning), lines.end());
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string posted_text(const std::string& line) {
  // "T info a b" gives "a b". Without any space, npos + 1 wraps to 0, the second search fails too,
  // and the result is empty.
  const std::size_t after_time = line.find(' ');
  const std::size_t after_level = line.find(' ', after_time + 1);
  return after_level == std::string::npos ? "" : line.substr(after_level + 1);
}

}  // namespace test_support
