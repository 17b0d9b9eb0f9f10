// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The engine's rate-limited warning lines.
#include "http1/warnings.h"

#include "actors/log.h"

#include <boost/locale/encoding_utf.hpp>

#include <array>
#include <atomic>
#include <chrono>

namespace engine {
namespace {

using clock = std::chrono::steady_clock;
constexpr clock::duration interval = std::chrono::seconds(1);

struct alignas(64) limiter {
  std::atomic<clock::rep> next_due{0};
  std::atomic<std::uint64_t> left_out{0};
};

std::array<limiter, static_cast<std::size_t>(warning_kind::count_)> limiters;

}  // namespace

bool warning_due(warning_kind kind, std::uint64_t& left_out) {
  limiter& each = limiters[static_cast<std::size_t>(kind)];
  const clock::rep now = clock::now().time_since_epoch().count();
  clock::rep due = each.next_due.load(std::memory_order_relaxed);
  // Of the threads that find a line due at once, one takes it.
  if (now < due || !each.next_due.compare_exchange_strong(due, now + interval.count(),
                                                          std::memory_order_relaxed)) {
    each.left_out.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  left_out = each.left_out.exchange(0, std::memory_order_relaxed);
  return true;
}

void post_warning(const std::string& text, std::uint64_t left_out) {
  std::string line = "http: " + text;
  if (left_out > 0) {
    line += " (" + std::to_string(left_out) + " more like it since the last such line)";
  }
  actors::log::post(actors::log_level::warning, boost::locale::conv::utf_to_utf<wchar_t>(line));
}

}  // namespace engine
